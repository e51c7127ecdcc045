// The one seam for host fakes: the services in use with some of them replaced, for as long as
// the returned object lives.
#ifndef MELVAR_TESTS_SUPPORT_FAKE_HOST_H
#define MELVAR_TESTS_SUPPORT_FAKE_HOST_H

#include <memory>
#include <utility>

#include "platform/host/services.h"

namespace melvar::testing {

template <typename Change>
std::unique_ptr<melvar::host::ServicesOverride> replaceServices(Change&& change) {
  melvar::host::Services replaced = melvar::host::services();
  std::forward<Change>(change)(replaced);
  return std::make_unique<melvar::host::ServicesOverride>(std::move(replaced));
}

}  // namespace melvar::testing

#endif  // MELVAR_TESTS_SUPPORT_FAKE_HOST_H
