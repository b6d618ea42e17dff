import os
import sys

# Test helpers (workbooks.py, ziplayout.py) live beside the tests.
sys.path.insert(0, os.path.dirname(__file__))
