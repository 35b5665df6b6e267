# The tests of a ctest JUnit file that failed without a line of output (programs Wine did not
# start), when every failure is of that kind; otherwise nothing. With --regex, one CMake regular
# expression that matches exactly those tests' names; without, their names, one a line.
import sys
import xml.etree.ElementTree as tree

failed = [case for case in tree.parse(sys.argv[-1]).getroot().iter("testcase")
          if case.get("status") == "fail"]
silent = [case.get("name") for case in failed if not (case.findtext("system-out") or "").strip()]
if failed and len(silent) == len(failed):
    if "--regex" in sys.argv:
        special = set(".()[]*+?^$|\\")
        names = ["".join("\\" + c if c in special else c for c in name) for name in silent]
        print("^(" + "|".join(names) + ")$")
    else:
        print("\n".join(silent))
