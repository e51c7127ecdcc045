#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <sstream>
#include <string>

#include "core/boundary.h"
#include "platform/host/services.h"
#include "tests/support/fake_core.h"

namespace {

namespace fs = std::filesystem;

// The whole application mode, headless, in a child with its own HOME: a quit requested before
// the loop runs is carried out after launch, through the last reading and the save, and the
// process ends with status 0 having stored its first settings.
TEST(MelvarRun, RunsHeadlessAndQuitsThroughTheDelegate) {
  char pattern[] = "/tmp/vostrel-home-XXXXXX";
  ASSERT_NE(mkdtemp(pattern), nullptr);
  const fs::path home = pattern;
  int out[2];
  ASSERT_EQ(pipe(out), 0);
  pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    close(out[0]);
    setenv("HOME", home.c_str(), 1);
    unsetenv("XDG_CONFIG_HOME");
    // The host's own services, whatever the parent process had in place.
    melvar::host::ServicesOverride real(melvar::host::systemServices());
    melvar::testing::fake_core::reset();
    melvar::testing::fake_core::setHook([fd = out[1]](const std::string& call) {
      const std::string line = call + " ";
      ssize_t ignored = write(fd, line.data(), line.size());
      (void)ignored;
    });
    melvar_request_quit();
    melvar_run();
    _exit(3);  // the normal quit never returns here
  }
  close(out[1]);
  std::string calls;
  char buffer[256];
  ssize_t n;
  while ((n = read(out[0], buffer, sizeof buffer)) > 0) calls.append(buffer, n);
  close(out[0]);
  int status = 0;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);
  EXPECT_EQ(calls, "set_mode(1) tick(1) tick(1) save ");

  const fs::path settings = home / ".config" / "local.vostrel.app.json";
  struct stat st {};
  ASSERT_EQ(stat(settings.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  std::ifstream file(settings);
  std::stringstream text;
  text << file.rdbuf();
  EXPECT_EQ(nlohmann::json::parse(text.str()),
            nlohmann::json({{"layoutVersion", 2}, {"showSpeed", true}}));
  fs::remove_all(home);
}

}  // namespace
