#include "platform/host/linux/net/link_activity.h"

#include <algorithm>

namespace melvar::host {

void LinkActivity::noteDump(std::uint64_t counterSum, const std::uint32_t* indexes,
                            std::size_t links) {
  const bool fits = links <= kMaxLinks;
  const bool same = fits && judged_ && counterSum == sum_ && links == links_ &&
                    std::equal(indexes, indexes + links, indexes_.begin());
  judged_ = fits;
  if (fits) {
    sum_ = counterSum;
    links_ = links;
    std::copy(indexes, indexes + links, indexes_.begin());
  }
  const std::uint64_t dump = seen_.load(std::memory_order_relaxed) + 1;
  // Moved first: a reader that sees the new dump must also see whether it moved.
  if (!same) moved_.store(dump, std::memory_order_release);
  seen_.store(dump, std::memory_order_release);
}

LinkActivity& processLinkActivity() {
  static LinkActivity activity;
  return activity;
}

}  // namespace melvar::host
