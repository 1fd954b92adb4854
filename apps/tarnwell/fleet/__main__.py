import sys

from tarnwell.fleet import main

sys.exit(main())
