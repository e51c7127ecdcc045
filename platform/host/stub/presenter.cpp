// The stub host has no desktop: its presenter is the headless one, which shows nothing.
#include "platform/host/presenter.h"

namespace melvar::host {
namespace {

class HeadlessPresenter final : public Presenter {
 public:
  std::string_view name() const override { return "headless"; }
  void present() override {}
};

}  // namespace

Presenter& currentPresenter() {
  static HeadlessPresenter presenter;
  return presenter;
}

void startPresenter() {}

}  // namespace melvar::host
