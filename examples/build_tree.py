"""Makes the modules of a build tree importable: `import build_tree` before
`import Corvex` or `import Tessaro`.

The build tree is $KZ_BUILD_DIR when set, else build/ at the top of this
repository; its python/ directory holds Corvex, Tessaro, the runtime
plug-ins and the post-processing worker script.
"""

import os
import pathlib
import sys

REPO_ROOT = pathlib.Path(__file__).resolve().parents[1]
BUILD_DIR = pathlib.Path(os.environ.get("KZ_BUILD_DIR", REPO_ROOT / "build")).resolve()
MODULE_DIR = BUILD_DIR / "python"

if not any(MODULE_DIR.glob("Corvex*.so")):
    sys.exit(f"No Corvex module in {MODULE_DIR}: build it first (scripts/build.sh Corvex Tessaro), "
             "or set KZ_BUILD_DIR to the build tree")
sys.path.insert(0, str(MODULE_DIR))
