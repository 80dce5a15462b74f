#!/usr/bin/python3
"""Installs the python-can interface for TarnCloud from this checkout, for Debian's python3 and
its python3-can, from no package index but Debian's.

    sudo /usr/bin/python3 python/install.py          for every user (/usr/local)
    /usr/bin/python3 python/install.py               for yourself (~/.local)

It installs python3-can with apt-get when it is missing, builds libTarnCloud.so in the
checkout's build folder when it is not built yet (scripts/bootstrap.sh, cmake), and installs
the package tarncloud_can with that library beside it and the entry point that registers it
with python-can as the interface "tarncloud" (python3 -m can.logger -i tarncloud ...).

Options:
    --user            into your own site-packages (the default when not run as root)
    --prefix DIR      for the prefix DIR: /usr/local/lib/python3.X/dist-packages for
                      /usr/local (where Debian's python3 looks), else
                      DIR/lib/python3.X/site-packages
    --destdir DIR     stage a --prefix install under DIR (as cmake's DESTDIR)
    --target DIR      into DIR itself
    --library PATH    use the installed library at PATH instead of copying the checkout's
                      (cmake --install gives its own)
    --uninstall       remove what an earlier run installed there
"""

import argparse
import os
import re
import shutil
import site
import subprocess
import sys
import sysconfig

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.dirname(HERE)
PACKAGE = "tarncloud_can"
DIST = "tarncloud_can"
ENTRY_POINTS = "[can.interface]\ntarncloud = tarncloud_can.bus:TarnCloudBus\n"


def version():
    with open(os.path.join(HERE, PACKAGE, "__init__.py")) as handle:
        return re.search(r'__version__ = "([^"]+)"', handle.read()).group(1)


def target_folder(options):
    if options.target:
        return os.path.abspath(options.target)
    if options.prefix:
        prefix = os.path.abspath(options.prefix)
        if prefix == "/usr/local":
            folder = sysconfig.get_path("purelib")  # Debian: /usr/local/lib/python3.X/dist-packages
        else:
            folder = sysconfig.get_path("purelib", "posix_prefix", vars={"base": prefix})
        # A staged install (DESTDIR) puts the same folder under the staging root.
        return os.path.join(options.destdir, folder.lstrip("/")) if options.destdir else folder
    if options.user or os.geteuid() != 0:
        return site.getusersitepackages()
    return sysconfig.get_path("purelib")


def run(command, **kwargs):
    print("install.py: " + " ".join(command), flush=True)
    subprocess.run(command, check=True, **kwargs)


def ensure_python_can(install_it):
    try:
        import can  # noqa: F401
        return
    except ImportError:
        pass
    if not install_it:
        print("install.py: note: Debian's python3-can is missing (apt-get install python3-can)")
        return
    if os.geteuid() != 0:
        sys.exit("install.py: Debian's python3-can is missing: sudo apt-get install python3-can")
    quiet = dict(os.environ, DEBIAN_FRONTEND="noninteractive")
    run(["apt-get", "update", "-q"], env=quiet)
    run(["apt-get", "install", "-y", "-q", "--no-install-recommends", "python3-can"], env=quiet)


def checkout_library():
    """The checkout's libTarnCloud.so, built first when it is not there."""
    build = os.environ.get("BUILD_DIR", os.path.join(ROOT, "build"))
    library = os.path.join(build, "libTarnCloud.so")
    if not os.path.exists(library):
        run([os.path.join(ROOT, "scripts", "bootstrap.sh")])
        run(["cmake", "-S", ROOT, "-B", build, "-G", "Ninja"])
        run(["cmake", "--build", build, "--target", "TarnCloud"])
    return os.path.realpath(library)


def remove(folder):
    removed = []
    for name in sorted(os.listdir(folder)) if os.path.isdir(folder) else []:
        if name == PACKAGE or (name.startswith(DIST + "-") and name.endswith(".dist-info")):
            shutil.rmtree(os.path.join(folder, name))
            removed.append(name)
    return removed


def install(folder, library):
    remove(folder)
    package = os.path.join(folder, PACKAGE)
    os.makedirs(package)
    files = []
    for name in sorted(os.listdir(os.path.join(HERE, PACKAGE))):
        if name.endswith(".py"):
            shutil.copy(os.path.join(HERE, PACKAGE, name), package)
            files.append(os.path.join(PACKAGE, name))
    if library.get("record"):
        with open(os.path.join(package, "_installed.py"), "w") as handle:
            handle.write('"""Written by install.py: the library this installation uses."""\n'
                         "LIBRARY = %r\n" % library["record"])
        files.append(os.path.join(PACKAGE, "_installed.py"))
    else:
        shutil.copy(library["copy"], os.path.join(package, "libTarnCloud.so"))
        files.append(os.path.join(PACKAGE, "libTarnCloud.so"))
    info_name = "%s-%s.dist-info" % (DIST, version())
    info = os.path.join(folder, info_name)
    os.makedirs(info)
    metadata = {
        "METADATA": "Metadata-Version: 2.1\nName: tarncloud-can\nVersion: %s\n"
                    "Summary: python-can interface for TarnCloud gateways\n"
                    "Requires-Dist: python-can\n" % version(),
        "entry_points.txt": ENTRY_POINTS,
        "top_level.txt": PACKAGE + "\n",
        "INSTALLER": "tarncloud install.py\n",
    }
    for name, text in metadata.items():
        with open(os.path.join(info, name), "w") as handle:
            handle.write(text)
        files.append(os.path.join(info_name, name))
    with open(os.path.join(info, "RECORD"), "w") as handle:
        handle.writelines("%s,,\n" % name for name in files + [os.path.join(info_name, "RECORD")])


def main():
    parser = argparse.ArgumentParser(description="Install the TarnCloud python-can interface.")
    where = parser.add_mutually_exclusive_group()
    where.add_argument("--user", action="store_true")
    where.add_argument("--prefix")
    where.add_argument("--target")
    parser.add_argument("--library")
    parser.add_argument("--destdir", default="")
    parser.add_argument("--uninstall", action="store_true")
    options = parser.parse_args()
    folder = target_folder(options)
    if options.uninstall:
        removed = remove(folder)
        print("install.py: removed %s from %s" % (", ".join(removed) or "nothing", folder))
        return
    # From the checkout it brings what it needs; beside an installed library (cmake --install)
    # it installs files only.
    ensure_python_can(install_it=not options.library)
    if options.library:
        staged = os.path.join(options.destdir, options.library.lstrip("/")) \
            if options.destdir else options.library
        if not os.path.exists(staged):
            sys.exit("install.py: no library at %s" % staged)
        library = {"record": options.library}
    else:
        library = {"copy": checkout_library()}
    install(folder, library)
    print("install.py: installed %s %s into %s" % (PACKAGE, version(), folder))
    # A new interpreter sees a user site-packages made just now.
    check = subprocess.run([sys.executable, "-c", "import can; print('tarncloud' in "
                            "can.VALID_INTERFACES)"], stdout=subprocess.PIPE, text=True)
    if check.stdout.strip() == "True":
        print("install.py: python-can lists the interface tarncloud")
    elif options.target or options.prefix or options.destdir:
        print("install.py: add %s to PYTHONPATH for python-can to find it" % folder)
    else:
        sys.exit("install.py: python-can does not see the interface tarncloud in %s" % folder)

if __name__ == "__main__":
    main()
