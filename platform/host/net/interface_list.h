// The interface-list request, in the shape of the BSD sysctl the counter snapshot makes.
#ifndef MELVAR_PLATFORM_HOST_NET_INTERFACE_LIST_H
#define MELVAR_PLATFORM_HOST_NET_INTERFACE_LIST_H

#include <cstddef>

namespace melvar::host {

// The one name answered: {CTL_NET, PF_ROUTE, 0, 0, NET_RT_IFLIST2, 0}.
inline constexpr int kIfList2Name[6] = {4, 17, 0, 0, 6, 0};

class InterfaceList {
 public:
  virtual ~InterfaceList() = default;
  // sysctl(3) conventions: with a null `oldp` reports the bytes the list needs in `*oldlenp`;
  // otherwise writes at most `*oldlenp` bytes and sets it to the bytes written. Returns 0, or -1
  // with errno set (ENOMEM when the list does not fit).
  virtual int sysctl(const int* name, unsigned namelen, void* oldp, std::size_t* oldlenp) = 0;
};

}  // namespace melvar::host

#endif  // MELVAR_PLATFORM_HOST_NET_INTERFACE_LIST_H
