// The child-process facility the end-to-end tests stand on, checked with the system shell.
#include "support/subprocess.h"

#include <gtest/gtest.h>

namespace vexlin::test {
namespace {

TEST(Subprocess, SeparatesStreamsPassesInputAndEnvironmentAndReportsExitCode) {
  SubprocessOptions options;
  options.setEnv["VEXLIN_SUBPROCESS_PROBE"] = "set";
  // HOME has to be missing in the child, not just empty: ${HOME-unset} gives its fallback only for
  // an unset variable.
  options.unsetEnv.push_back("HOME");
  options.stdinBytes = "from stdin\n";
  RunResult r = runProgram("/bin/sh",
                           {"-c",
                            "read line; echo \"$line\"; echo \"probe=$VEXLIN_SUBPROCESS_PROBE "
                            "home=${HOME-unset}\" >&2; exit 3"},
                           options);
  EXPECT_EQ(r.out, "from stdin\n");
  EXPECT_EQ(r.err, "probe=set home=unset\n");
  EXPECT_EQ(r.status, 3);
}

TEST(Subprocess, ClosedInputReadsAsEndOfFile) {
  RunResult r = runProgram("/bin/sh", {"-c", "if read line; then echo got; else echo eof; fi"});
  EXPECT_EQ(r.out, "eof\n");
  EXPECT_EQ(r.status, 0);
}

TEST(Subprocess, WaitsForTextThenInterrupts) {
  // Input stays open so that read waits for a line; on a closed one it would fail at once and the
  // loop would spin.
  Subprocess child("/bin/sh",
                   {"-c",
                    "trap 'echo stopped >&2; exit 0' INT; echo ready; "
                    "while :; do read x; done"},
                   SubprocessOptions{.closeStdin = false});
  // The shell prints ready only after its trap is in place, so an interrupt sent from here on runs
  // the handler and the child ends with 0 instead of dying from the signal.
  ASSERT_TRUE(child.waitFor("ready\n", Stream::Out));
  child.interrupt();
  EXPECT_EQ(child.wait(), 0);
  EXPECT_EQ(child.err(), "stopped\n");
}

TEST(Subprocess, SignalEndReportsSignalNumberAndTextNeverShownIsNotFound) {
  Subprocess child("/bin/sh", {"-c", "echo partial; kill -KILL $$"});
  EXPECT_FALSE(child.waitFor("never printed"));
  // The shell kills itself with SIGKILL, number 9, so 137 is expected.
  EXPECT_EQ(child.wait(), 128 + 9);
  EXPECT_EQ(child.out(), "partial\n");
}

}  // namespace
}  // namespace vexlin::test
