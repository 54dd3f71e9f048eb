// setup.sh as CI and new users run it, with cmake and ctest replaced by stand-ins that keep a
// build folder's test setting the way cmake's cache does: `test` after `example` (whose build has
// no tests) must still run every pass's tests, and a pass that finds none must fail.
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
    --build) exit 0 ;;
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
)SH";

TEST(SetupScript, TestAfterExampleRunsEveryPassAndNoTestsFail) {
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

  // A build folder whose tests are off fails its pass instead of passing on nothing.
  const RunResult none = run_command(env + "STUB_TESTS=OFF bash setup.sh test", "", d);
  EXPECT_NE(none.status, 0);
  EXPECT_NE(none.out.find("No tests were found"), std::string::npos) << none.out;
}

}  // namespace
