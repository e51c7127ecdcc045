// An interface list that answers from bytes the test sets and fails where the test says.
#ifndef MELVAR_TESTS_SUPPORT_FAKE_INTERFACE_LIST_H
#define MELVAR_TESTS_SUPPORT_FAKE_INTERFACE_LIST_H

#include <cerrno>
#include <cstring>
#include <deque>
#include <vector>

#include "platform/host/net/interface_list.h"

namespace melvar::testing {

class FakeInterfaceList : public melvar::host::InterfaceList {
 public:
  struct Call {
    bool measure;
    std::size_t length;  // *oldlenp on entry (reads only)
  };

  std::vector<unsigned char> list;  // what the kernel holds now
  std::deque<int> readErrors;       // errno for the next reads; 0 answers normally
  int measureError = 0;
  std::size_t reportedSize = 0;  // reported by a measure instead of list.size(), when set
  std::vector<Call> calls;

  int sysctl(const int* name, unsigned namelen, void* oldp, std::size_t* oldlenp) override {
    if (namelen != 6 ||
        std::memcmp(name, melvar::host::kIfList2Name, sizeof melvar::host::kIfList2Name) != 0) {
      badName = true;
      errno = EINVAL;
      return -1;
    }
    if (oldp == nullptr) {
      calls.push_back({true, 0});
      if (measureError != 0) return fail(measureError);
      *oldlenp = reportedSize != 0 ? reportedSize : list.size();
      return 0;
    }
    calls.push_back({false, *oldlenp});
    if (!readErrors.empty()) {
      const int e = readErrors.front();
      readErrors.pop_front();
      if (e != 0) return fail(e);
    }
    if (list.size() > *oldlenp) return fail(ENOMEM);
    std::memcpy(oldp, list.data(), list.size());
    *oldlenp = list.size();
    return 0;
  }

  int measures() const {
    int n = 0;
    for (const Call& c : calls) n += c.measure ? 1 : 0;
    return n;
  }
  int reads() const { return static_cast<int>(calls.size()) - measures(); }

  bool badName = false;

 private:
  static int fail(int e) {
    errno = e;
    return -1;
  }
};

}  // namespace melvar::testing

#endif  // MELVAR_TESTS_SUPPORT_FAKE_INTERFACE_LIST_H
