// tovrel-cli on a terminal: the progress bar fits the terminal's width and turns into plain
// lines for TERM=dumb, seen through a pseudo-terminal as standard error.
#include <gtest/gtest.h>

#include "E2eSupport.h"
#include "platform/Pty.h"

namespace tovrel::test {
namespace {

// Runs an update with standard error on a pseudo-terminal and returns what it showed there.
std::string UpdateOnTerminal(E2eWorld& world, const std::string& term, const std::string& columns,
                             int& status) {
  auto pty = platform::OpenPseudoTerminal(world.dir().File("tty"));
  EXPECT_TRUE(pty.ok()) << pty.message();
  // EXPECT does not leave the function, so this return does. `status` stays untouched, and the
  // callers' initial -1 then fails their check for 0.
  if (!pty.ok()) return {};
  // Both tests look for this size, 200000, in the output, so it must change together with them.
  std::string image = WriteImage(world, 200000, 31);
  std::string address = world.StartOtaModem({"--delay", "2"});
  // Both variables have to be set before `options.env` is filled from the world below.
  world.SetEnv("TERM", term);
  world.SetEnv("COLUMNS", columns);
  platform::ProcessOptions options;
  options.argv = {CliPath(), "--ini",     world.IniPath(), "update",  "--interface",
                  "IP",      "--address", address,         "--zepra", image};
  options.stdoutPath = world.dir().File("out");
  options.stderrPath = pty.value()->ClientPath();
  options.env = world.Env();
  auto cli = platform::StartProcess(options);
  EXPECT_TRUE(cli.ok()) << cli.message();
  if (!cli.ok()) return {};
  std::string shown;
  std::uint8_t buffer[4096];
  bool ended = false;
  // Reading goes on while the CLI runs, since a full terminal queue would block its writes; the
  // bound on rounds keeps a stuck CLI from looping here forever.
  for (int rounds = 0; rounds < 3000 && !ended; ++rounds) {
    int n = pty.value()->Read(buffer, sizeof buffer, 50);
    if (n > 0) shown.append(reinterpret_cast<const char*>(buffer), static_cast<std::size_t>(n));
    // A round that read something never ends the loop, even after the CLI's exit, so a backlog
    // larger than the buffer is still collected.
    if (n <= 0 && !cli.value()->Running()) ended = true;
  }
  status = cli.value()->Wait(5000).value_or(-1);
  return shown;
}

TEST(Terminal, TheBarFitsTheTerminalAndEndsWithWhatWasWritten) {
  E2eWorld world;
  int status = -1;
  std::string shown = UpdateOnTerminal(world, "xterm", "60", status);
  ASSERT_EQ(status, 0) << shown;
  int bars = 0;
  std::size_t start = 0;
  // Each redraw starts with "\r\033[K"; lines end with "\n".
  while (start < shown.size()) {
    std::size_t end = shown.find_first_of("\r\n", start);
    if (end == std::string::npos) end = shown.size();
    std::string piece = shown.substr(start, end - start);
    // Drops the three bytes ESC, "[" and "K": they take no column, and their "[" would satisfy the
    // search for a bar below.
    if (piece.rfind("\033[K", 0) == 0) piece.erase(0, 3);
    if (piece.find('[') != std::string::npos && piece.find("elapsed") != std::string::npos) {
      ++bars;
      EXPECT_LT(piece.size(), 60u) << piece;
    }
    // Steps over the separator; "\r\n" just yields an empty piece, which matches nothing.
    start = end + 1;
  }
  // Without a bar the width check above would never have run.
  EXPECT_GT(bars, 0) << shown;
  EXPECT_TRUE(Contains(shown, "200000 bytes written in ")) << shown;
}

TEST(Terminal, DumbTerminalGetsPlainLines) {
  E2eWorld world;
  int status = -1;
  std::string shown = UpdateOnTerminal(world, "dumb", "60", status);
  ASSERT_EQ(status, 0) << shown;
  EXPECT_FALSE(Contains(shown, "\033[K")) << shown;
  EXPECT_TRUE(Contains(shown, "progress: 100% (200000 of 200000 bytes")) << shown;
  EXPECT_TRUE(Contains(shown, "200000 bytes written in ")) << shown;
}

}  // namespace
}  // namespace tovrel::test
