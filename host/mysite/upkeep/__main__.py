"""python -m mysite.upkeep STEP [ARGUMENTS...]: the main(ARGUMENTS) of the module STEP of this
package, a step of scripts/start, with its stops held from the first line (mysite.upkeep.stops):
one that comes while the step's modules are imported is said as the step begins."""
import importlib
import sys

from mysite.upkeep import stops

stops.hold()
sys.exit(importlib.import_module("mysite.upkeep." + sys.argv[1]).main(sys.argv[2:]))
