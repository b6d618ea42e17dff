import sys

from sheetmill.cli import main

sys.exit(main())
