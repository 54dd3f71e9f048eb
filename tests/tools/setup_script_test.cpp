// setup.sh as CI and new users run it, with cmake and ctest replaced by stand-ins that keep a
// build folder's test setting the way cmake's cache does: `test` after `example` (whose build has
// no tests) must still run every pass's tests, and a pass that finds none must fail. A failing
// pass (its tests or its build) must not keep the later passes from running, and the summary
// counts every pass's tests.
#include <gtest/gtest.h>

#include <string>

#include "raw16.h"
#include "run.h"

using namespace velora_test;
using tools_test::q;

namespace {

const char* const kCmake = R"SH(#!/bin/sh
# Configure: remember VELORA_TESTS per build folder (an option not given keeps its cached value).
dir=
tests=
while [ $# -gt 0 ]; do
  case "$1" in
    -B) dir=$2; shift ;;
    -DVELORA_TESTS=*) tests=${1#-DVELORA_TESTS=} ;;
    --build) [ "$2" = "$STUB_BUILD_FAILS" ] && { echo "stub: build of $2 failed"; exit 2; }; exit 0 ;;
  esac
  shift
done
mkdir -p "$dir"
[ -n "$STUB_TESTS" ] && tests=$STUB_TESTS  # a build whose tests stay off whatever is asked
[ -n "$tests" ] && echo "$tests" > "$dir/tests"
exit 0
)SH";

const char* const kCtest = R"SH(#!/bin/sh
dir=
strict=no
for a in "$@"; do
  case "$a" in --no-tests=error) strict=yes ;; esac
done
while [ $# -gt 0 ]; do
  [ "$1" = --test-dir ] && dir=$2
  shift
done
if [ "$(cat "$dir/tests" 2>/dev/null)" != ON ]; then
  echo "No tests were found!!!"
  [ $strict = yes ] && exit 8
  exit 0
fi
echo "tests run in $dir" >> "$SETUP_LOG"
# 3 tests per pass; STUB_FAILING=DIR:N fails N of them in DIR
case "$STUB_FAILING" in
  "$dir":*) n=${STUB_FAILING#*:}; echo "$((100 * (3 - n) / 3))% tests passed, $n tests failed out of 3"; exit 8 ;;
esac
echo "100% tests passed, 0 tests failed out of 3"
)SH";

TEST(SetupScript, TestAfterExampleRunsEveryPassAndCountsEveryFailure) {
  const std::string d = make_temp_dir("setup-script");
  ASSERT_EQ(run_command("mkdir -p stubs tools && cp " + q(std::string(VELORA_SOURCE_DIR) + "/setup.sh") + " .", "", d).status, 0);
  write_file(d + "/stubs/cmake", kCmake);
  write_file(d + "/stubs/ctest", kCtest);
  write_file(d + "/stubs/dpkg-query", "#!/bin/sh\necho 'install ok installed'\n");
  write_file(d + "/tools/example.sh", "echo \"example run in $1\" >> \"$SETUP_LOG\"\n");
  ASSERT_EQ(run_command("chmod +x stubs/*", "", d).status, 0);
  const std::string env = "PATH=" + q(d + "/stubs") + ":\"$PATH\" SETUP_LOG=" + q(d + "/log") + " ";

  const RunResult r = run_command(env + "bash setup.sh example && " + env + "bash setup.sh test", "", d);
  EXPECT_EQ(r.status, 0) << r.out << r.err;
  EXPECT_EQ(read_file(d + "/log"),
            "example run in build\ntests run in build\ntests run in build-asan\ntests run in build-tsan\n");

  EXPECT_NE(r.out.find("\nRelease: 3 passed, 0 failed\nASan+UBSan: 3 passed, 0 failed\nTSan: 3 passed, 0 failed\n"
                       "9 passed, 0 failed\n"),
            std::string::npos)
      << r.out;

  // Whatever fails, every pass runs, says how it went, and the run fails. A build folder whose
  // tests are off fails its pass instead of passing on nothing.
  struct Case {
    const char* env;
    const char* summary;  // the closing lines
    const char* ran;      // the stand-in ctest's log
  } cases[] = {
      {"STUB_FAILING=build:2",
       "Release: 1 passed, 2 failed\nASan+UBSan: 3 passed, 0 failed\nTSan: 3 passed, 0 failed\n7 passed, 2 failed\n",
       "tests run in build\ntests run in build-asan\ntests run in build-tsan\n"},
      {"STUB_BUILD_FAILS=build-asan",
       "Release: 3 passed, 0 failed\nASan+UBSan: build failed\nTSan: 3 passed, 0 failed\n6 passed, 1 failed\n",
       "tests run in build\ntests run in build-tsan\n"},
      {"STUB_TESTS=OFF",
       "Release: 0 passed, 1 failed\nASan+UBSan: 0 passed, 1 failed\nTSan: 0 passed, 1 failed\n0 passed, 3 failed\n", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.env);
    std::remove((d + "/log").c_str());
    const RunResult failing = run_command(env + c.env + " bash setup.sh test", "", d);
    EXPECT_EQ(failing.status, 1);
    const std::string& out = failing.out;
    ASSERT_GE(out.size(), std::string(c.summary).size()) << out;
    EXPECT_EQ(out.substr(out.size() - std::string(c.summary).size()), c.summary) << out;
    EXPECT_EQ(read_file(d + "/log"), c.ran);
    if (*c.ran == '\0') {
      EXPECT_NE(out.find("No tests were found"), std::string::npos) << out;
    }
  }
}

}  // namespace
