"""When a test may skip: a missing tool skips it (exit 77, which CTest
shows as skipped), except under CI=true, where it must fail instead."""
import os

SKIP = 77


def skip_or_fail(message):
    if os.environ.get("CI") == "true":
        print("FAIL: %s (CI=true: the test may not be skipped)" % message)
        return 1
    print("skipped: %s" % message)
    return SKIP
