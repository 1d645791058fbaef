"""python -m tesmor_cmd: the tesmor-cmd command."""
import sys

from tesmor_cmd import main

if __name__ == "__main__":
    sys.exit(main())
