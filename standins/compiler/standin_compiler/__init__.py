"""Stand-in for the Nuitka compiler, for machines where the real one cannot
build the framework's default package list (see __main__)."""
