import sys

from testing.dbservers import main

sys.exit(main(sys.argv[1:]))
