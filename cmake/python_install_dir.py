"""Prints the directory, relative to the install prefix given as the only
argument, where this interpreter finds packages installed under that prefix.

Debian's interpreter reads /usr/lib/python3/dist-packages for the system's
own packages and <prefix>/lib/python3.X/dist-packages for /usr/local; any
other interpreter reads its posix_prefix scheme's purelib.
"""
import os
import sys
import sysconfig

prefix = os.path.normpath(sys.argv[1])
if "deb_system" in sysconfig.get_scheme_names():
    if prefix == "/usr":
        print("lib/python3/dist-packages")
    else:
        print("lib/python%d.%d/dist-packages" % sys.version_info[:2])
else:
    purelib = sysconfig.get_path("purelib", "posix_prefix",
                                 vars={"base": prefix, "platbase": prefix})
    print(os.path.relpath(purelib, prefix))
