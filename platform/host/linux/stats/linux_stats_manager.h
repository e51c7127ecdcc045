// The statistics service on Linux: TCP flows from sock_diag, one source per socket cookie.
#ifndef MELVAR_PLATFORM_HOST_LINUX_STATS_LINUX_STATS_MANAGER_H
#define MELVAR_PLATFORM_HOST_LINUX_STATS_LINUX_STATS_MANAGER_H

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <unordered_map>
#include <vector>

#include "platform/host/linux/net/link_activity.h"
#include "platform/host/linux/stats/sockdiag_socket.h"
#include "platform/host/stats/stats_service.h"

namespace melvar::host {

// Counts as Linux knows them: every byte of a socket is wired; Wi-Fi and cellular stay 0.
class WiredSnapshot final : public StatsSnapshot {
 public:
  bool respondsToSelector(std::string_view name) const override;
  std::uint64_t rxWiFiBytes() const override { return 0; }
  std::uint64_t txWiFiBytes() const override { return 0; }
  std::uint64_t rxWiredBytes() const override { return received; }
  std::uint64_t txWiredBytes() const override { return sent; }
  std::uint64_t rxCellularBytes() const override { return 0; }
  std::uint64_t txCellularBytes() const override { return 0; }

  std::uint64_t received = 0;
  std::uint64_t sent = 0;
};

// Works only on the queue it was created with: every call, every delegate call, every completion.
// Loopback flows are never made sources, so they add nothing.
class LinuxStatsManager final : public StatsManager,
                                public std::enable_shared_from_this<LinuxStatsManager> {
 public:
  using Clock = std::function<std::chrono::steady_clock::time_point()>;
  // With `activity`, a query skips the dump while the link dumps show that no interface counter
  // moved since the last dump (destroy notices are still read and handed over). `clock` tells
  // how long a flow dropped from the dumps has waited for its notice; tests replace it.
  LinuxStatsManager(SerialQueue& queue, std::unique_ptr<TcpFlowFeed> feed,
                    const LinkActivity* activity = nullptr,
                    Clock clock = std::chrono::steady_clock::now);
  ~LinuxStatsManager() override;

  void setDelegate(StatsManagerDelegate* delegate) override { delegate_ = delegate; }
  bool addAllTCP() override;
  // Linux keeps no per-socket byte counts for UDP, so there is nothing to add; not a failure.
  bool addAllUDP() override { return feed_ != nullptr; }
  // Answered within the call when the dump is skipped or was quick last time, else as soon as
  // the queue's worker gets to it.
  void queryAllCounts(std::function<void()> completion) override;
  // Answered after a short delay while the queue is idle; a query nobody wants any more by then
  // skips the dump, the costly part: the kernel walks its whole connection table even when it
  // holds no socket.
  void queryAllCountsIfWanted(std::function<void()> completion,
                              std::function<bool()> wanted) override;
  void invalidate() override;

  // Times the kernel dropped destroy notices because they came faster than they were read: the
  // closed flows they stood for are lost to the totals.
  std::uint64_t lostNotices() const { return lostNotices_; }
  // Queries answered without a dump because nothing moved. On the queue only.
  std::uint64_t quietQueries() const { return quietQueries_; }
  // Flows gone from the dumps that are still remembered for their notice. On the queue only.
  std::size_t flowsAwaitingNotice() const { return dropped_.size(); }
  // Queries answered by asking for each known flow by name instead of dumping. On the queue only.
  std::uint64_t lookedUpQueries() const { return lookedUpQueries_; }

 private:
  class Source final : public StatsSource {
   public:
    explicit Source(std::uint64_t cookie)
        : cookie_(cookie), snapshot_(std::make_shared<WiredSnapshot>()) {}
    Source(const Source&) = delete;
    Source& operator=(const Source&) = delete;
    void setDelegate(StatsSourceDelegate* delegate) override { delegate_ = delegate; }
    std::uint64_t sourceIdentifier() const override { return cookie_; }
    std::shared_ptr<const StatsSnapshot> currentSnapshot() const override { return snapshot_; }

    StatsSourceDelegate* delegate() const { return delegate_; }
    // One snapshot per flow, refreshed in place: a query allocates nothing for flows it knows.
    WiredSnapshot& snapshot() { return *snapshot_; }

   private:
    std::uint64_t cookie_;
    StatsSourceDelegate* delegate_ = nullptr;
    std::shared_ptr<WiredSnapshot> snapshot_;
  };
  struct Flow {
    explicit Flow(std::uint64_t cookie) : source(cookie) {}
    Source source;  // in the table's own node: one pointer fewer to follow per flow and dump
    FlowKey key;    // how to ask the kernel for this socket alone
    std::uint64_t seenInRound = 0;
    bool missedOnce = false;
    bool closed = false;  // its destroy notice came; the final counts wait for the next query
  };

  void answer(const std::function<void()>& completion, const std::function<bool()>& wanted);
  void runQuery();
  // Whether a query now, with the link dumps at `mark`, would skip its dump.
  bool dumpSkippable(std::uint64_t mark) const;
  // Reads the notices queued so far; run on the queue as they arrive and before each dump.
  void readDestroyed();
  void noteDestroyed(const FlowReport& report);
  // Gives the delegate what closed since the last query, so that the totals always stand for one
  // moment, that of a query: the closed flows' final counts and the flows born and gone between.
  void handOverClosed();
  void takeDumped(const FlowReport& report);
  // Whether asking for each known flow by name would find every flow a dump would: no connection
  // was opened since before the last two dumps, and asking costs less than the dump.
  bool lookUpWouldDo(const std::optional<std::uint64_t>& opens) const;
  // Asks for each known flow; true when every one of them was found with its counts.
  bool lookUpKnown();
  void dropVanished();
  void giveBackWhatClosedFlowsHeld();
  Flow& addFlow(std::uint64_t cookie);
  void report(Source& source, std::uint64_t received, std::uint64_t sent);
  void remove(std::uint64_t cookie);

  SerialQueue& queue_;
  std::unique_ptr<TcpFlowFeed> feed_;
  StatsManagerDelegate* delegate_ = nullptr;
  bool tcpAdded_ = false;
  bool firstQueryDone_ = false;
  std::uint64_t round_ = 0;
  std::size_t seenThisRound_ = 0;  // flows_ entries the dump of round_ described
  std::unordered_map<std::uint64_t, Flow> flows_;
  std::vector<std::uint64_t> closed_;  // flows_ keys whose notice came since the last query
  // Flows born after one query and gone before the next are summed into one source of their own
  // (identifier 0, which no socket cookie takes) rather than kept one by one until the query.
  std::unique_ptr<Source> brief_;
  std::uint64_t briefReceived_ = 0;
  std::uint64_t briefSent_ = 0;
  std::uint64_t lostNotices_ = 0;
  const LinkActivity* activity_ = nullptr;
  std::uint64_t dumpedAt_ = 0;   // activity's mark before the last complete dump
  std::uint64_t queriedAt_ = 0;  // and before the last query
  std::uint64_t quietQueries_ = 0;
  std::chrono::steady_clock::duration lastDump_{};  // how long the last dump took
  // The connections opened in this namespace before the last complete dump, and how many
  // complete dumps in a row began with that figure.
  std::optional<std::uint64_t> opensAtDump_;
  int dumpsAtOpens_ = 0;
  std::chrono::steady_clock::time_point fullDumpAt_{};  // when the last complete dump began
  std::chrono::steady_clock::duration lookupPerFlow_;   // what asking for one flow took last
  bool lookUps_ = true;  // until the kernel refuses a request for one socket
  std::uint64_t lookedUpQueries_ = 0;
  std::vector<FlowKey> keys_;        // kept for its room: a query allocates nothing
  std::size_t lastDumpSockets_ = 0;  // and how many sockets it described
  int watched_ = -1;                 // the notices' descriptor while the queue watches it
  // Flows dropped for being absent, with the counts they were last given and when: a late
  // destroy notice must not count them again as new flows, but brings what they carried since
  // (their FIN, at least, which the kernel counts as one byte each way). The kernel sends the
  // notices from a work queue, which can lag several dumps made close together, and a socket
  // leaves its table when its connection ends while its program may hold it open for as long as
  // it likes: the notice comes when the program closes it. So a flow is remembered until its
  // notice came (and a while after, against a second one), until the kernel lost notices after
  // it was dropped, when its own may have been among them, or for an hour at most.
  struct Dropped {
    std::uint64_t received = 0;
    std::uint64_t sent = 0;
    std::chrono::steady_clock::time_point at;  // when it was dropped, or its notice came
    bool noticed = false;
  };
  std::unordered_map<std::uint64_t, Dropped> dropped_;
  Clock clock_;
  std::optional<std::chrono::steady_clock::time_point> noticesLostAt_;  // the latest loss
  std::vector<std::uint64_t> vanished_;  // kept for its room: a query allocates nothing
};

}  // namespace melvar::host

#endif  // MELVAR_PLATFORM_HOST_LINUX_STATS_LINUX_STATS_MANAGER_H
