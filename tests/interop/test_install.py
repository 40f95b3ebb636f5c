"""The installed tree: `cmake --install` into a temporary prefix holds every
program and library and the log-view template, and its programs run from there
alone (no build-tree run path, nothing on PATH or LD_LIBRARY_PATH): the sample
job and the README session against the installed server. The Debian package
holds the same files, stripped, with what Debian asks of a package."""
import glob
import gzip
import hashlib
import os
import re
import shutil
import subprocess
import tempfile
import unittest

import test_readme

BUILD = os.environ.get("LUMO_BUILD_DIR",
                       os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "build"))
CMAKE = os.environ.get("CMAKE_COMMAND", "cmake")
CPACK = os.environ.get("CPACK_COMMAND", "cpack")
PROGRAMS = ["convoy_sim", "democase", "demoscript", "demosection", "demosub", "lumorunner"]
TEMPLATE = "share/lumoreport/templates/log_view_template.html"


def libraries():
    """The module libraries of the build tree."""
    return sorted(os.path.basename(p) for p in glob.glob(os.path.join(BUILD, "lib", "liblumo_*.so")))


def clean_env(**more):
    """This process's environment without a library path and without our settings."""
    env = {k: v for k, v in os.environ.items()
           if k != "LD_LIBRARY_PATH" and not k.startswith(("LUMO", "KALVO"))}
    env["PATH"] = "/usr/local/bin:/usr/bin:/bin"
    env.update(more)
    return env


class Installed(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.work = tempfile.mkdtemp(prefix="lumo_install_")
        cls.prefix = os.path.join(cls.work, "prefix")
        subprocess.run([CMAKE, "--install", BUILD, "--prefix", cls.prefix],
                       check=True, stdout=subprocess.DEVNULL, timeout=120)

    @classmethod
    def tearDownClass(cls):
        shutil.rmtree(cls.work, ignore_errors=True)

    def path(self, *parts):
        return os.path.join(self.prefix, *parts)

    def test_tree_and_run_paths(self):
        self.assertEqual(sorted(os.listdir(self.path("bin"))), PROGRAMS)
        self.assertGreater(len(libraries()), 40)
        self.assertEqual(sorted(os.listdir(self.path("lib"))), libraries())
        self.assertTrue(os.path.isfile(self.path(TEMPLATE)))
        build = os.path.realpath(BUILD)
        for f in [self.path("bin", p) for p in PROGRAMS] + [self.path("lib", l) for l in libraries()]:
            with self.subTest(file=os.path.basename(f)):
                dyn = subprocess.run(["readelf", "-d", f], check=True, capture_output=True, text=True).stdout
                paths = [line.split("[", 1)[1].rstrip("]") for line in dyn.splitlines()
                         if "(RUNPATH)" in line or "(RPATH)" in line]
                self.assertEqual(paths, ["$ORIGIN/../lib"])
                self.assertNotIn(build, dyn)

    def test_sample_job_runs_from_the_prefix(self):
        logs = os.path.join(self.work, "logs")
        done = subprocess.run([self.path("bin", "convoy_sim"), "--logsdir", logs], cwd=self.work,
                              env=clean_env(), capture_output=True, text=True, timeout=120)
        self.assertEqual(done.returncode, 0, done.stderr)
        for name in ("ResultsDetails.xml", "ResultsSummary.xml"):
            self.assertTrue(os.path.isfile(os.path.join(logs, name)), name)

    def test_readme_session_against_the_installed_server(self):
        saved = dict(os.environ)
        self.addCleanup(lambda: (os.environ.clear(), os.environ.update(saved)))
        os.environ.clear()
        os.environ.update(clean_env())
        test_readme.run_session(self, self.path("bin", "lumorunner"))


def cpack_setting(name):
    """A CPACK_ setting of the build tree's CPack configuration."""
    with open(os.path.join(BUILD, "CPackConfig.cmake"), encoding="utf-8") as f:
        found = re.search(r'^set\(%s "(.*)"\)$' % name, f.read(), re.M)
    return found.group(1) if found else None


def build_type():
    with open(os.path.join(BUILD, "CMakeCache.txt"), encoding="utf-8") as f:
        found = re.search(r"^CMAKE_BUILD_TYPE:\w+=(.*)$", f.read(), re.M)
    return found.group(1) if found else ""


def elf_sections(path):
    out = subprocess.run(["readelf", "-SW", path], check=True, capture_output=True, text=True).stdout
    return set(re.findall(r"^\s*\[\s*\d+\]\s+(\S+)", out, re.M))


def needed(path):
    out = subprocess.run(["readelf", "-d", path], check=True, capture_output=True, text=True).stdout
    return re.findall(r"\(NEEDED\)\s+Shared library: \[(.*)\]", out)


@unittest.skipUnless(shutil.which(CPACK) and shutil.which("dpkg-deb"), "needs cpack and dpkg-deb")
class DebianPackage(unittest.TestCase):
    """`cpack -G DEB` as the README gives it: the package a Debian user installs."""

    @classmethod
    def setUpClass(cls):
        cls.work = tempfile.mkdtemp(prefix="lumo_deb_")
        out = os.path.join(cls.work, "deb")
        subprocess.run([CPACK, "-G", "DEB", "--config", os.path.join(BUILD, "CPackConfig.cmake"), "-B", out],
                       check=True, stdout=subprocess.DEVNULL, timeout=300)
        cls.debs = glob.glob(os.path.join(out, "*.deb"))
        cls.deb = cls.debs[0] if len(cls.debs) == 1 else None
        cls.tree = os.path.join(cls.work, "tree")
        if cls.deb:
            subprocess.run(["dpkg-deb", "-R", cls.deb, cls.tree], check=True, timeout=60)
        cls.prefix = cpack_setting("CPACK_PACKAGING_INSTALL_PREFIX")
        cls.doc = "/usr/share/doc/" + cpack_setting("CPACK_PACKAGE_NAME")

    @classmethod
    def tearDownClass(cls):
        shutil.rmtree(cls.work, ignore_errors=True)

    def setUp(self):
        self.assertEqual(len(self.debs), 1, self.debs)

    def field(self, name):
        return subprocess.run(["dpkg-deb", "-f", self.deb, name], check=True,
                              capture_output=True, text=True).stdout.rstrip("\n")

    def packed(self, path):
        """A path of the package's tree as unpacked."""
        return os.path.join(self.tree, path.lstrip("/"))

    def elf_files(self):
        return ([self.packed(self.prefix + "/bin/" + p) for p in PROGRAMS]
                + [self.packed(self.prefix + "/lib/" + l) for l in libraries()])

    def test_holds_the_installed_tree_and_the_documents_and_nothing_else(self):
        self.assertEqual(self.field("Package"), "lumoreport")
        self.assertEqual(self.prefix, "/opt/lumoreport")
        listing = subprocess.run(["dpkg-deb", "-c", self.deb], check=True, capture_output=True, text=True).stdout
        names = {line.split()[-1] for line in listing.splitlines()}
        expected = (["./opt/lumoreport/bin/" + p for p in PROGRAMS]
                    + ["./opt/lumoreport/lib/" + l for l in libraries()] + ["./opt/lumoreport/" + TEMPLATE]
                    + ["./usr/share/doc/lumoreport/copyright", "./usr/share/doc/lumoreport/changelog.gz"])
        self.assertEqual([e for e in expected if e not in names], [])
        # Only the tree and the directories that lead to it: nothing of the
        # staging area, of the build tree or of another package's place.
        leading = {"./", "./opt/", "./usr/", "./usr/share/", "./usr/share/doc/"}
        self.assertEqual(sorted(n for n in names if n not in leading and not n.startswith(
            ("./opt/lumoreport/", "./usr/share/doc/lumoreport/"))), [])

    def test_owners_and_permissions(self):
        listing = subprocess.run(["dpkg-deb", "-c", self.deb], check=True, capture_output=True, text=True).stdout
        programs = {"./opt/lumoreport/bin/" + p for p in PROGRAMS}
        for line in listing.splitlines():
            mode, owner, _size, _date, _time, name = line.split(maxsplit=5)
            with self.subTest(name=name):
                self.assertEqual(owner, "root/root")
                want = ("drwxr-xr-x" if name.endswith("/")
                        else "-rwxr-xr-x" if name in programs else "-rw-r--r--")
                self.assertEqual(mode, want)

    def test_control_file(self):
        self.assertEqual(self.field("Version"), cpack_setting("CPACK_PACKAGE_VERSION"))
        arch = subprocess.run(["dpkg", "--print-architecture"], capture_output=True, text=True).stdout.strip()
        self.assertEqual(self.field("Architecture"), arch)
        # The maintainer is the build's setting, a name and an address whose
        # host is a domain name (an address at "localhost" is refused).
        maintainer = self.field("Maintainer")
        self.assertEqual(maintainer, cpack_setting("CPACK_DEBIAN_PACKAGE_MAINTAINER"))
        self.assertRegex(maintainer, r"^[^<>@]*\S <[^@<>\s]+@[A-Za-z0-9-]+(\.[A-Za-z0-9-]+)+>$")
        self.assertNotIn("localhost", maintainer)
        # A synopsis line and an extended description, paragraphs split by " .".
        summary, *extended = self.field("Description").split("\n")
        self.assertLessEqual(len(summary), 80)
        self.assertGreater(len(extended), 2)
        for line in extended:
            self.assertTrue(line.startswith(" ") and len(line) <= 80 and line.strip(), repr(line))
        if shutil.which("dpkg-shlibdeps"):
            depends = [d.split()[0] for d in self.field("Depends").split(", ")]
            for lib in ("libc6", "libstdc++6", "libpugixml1v5"):
                self.assertIn(lib, depends)

    def test_md5sums_list_every_file(self):
        with open(self.packed("DEBIAN/md5sums"), encoding="utf-8") as f:
            listed = dict(reversed(line.rstrip("\n").split("  ", 1)) for line in f)
        files = {}
        for top, dirs, names in os.walk(self.tree):
            dirs[:] = [d for d in dirs if os.path.join(top, d) != self.packed("DEBIAN")]
            for n in names:
                path = os.path.join(top, n)
                with open(path, "rb") as f:
                    files[os.path.relpath(path, self.tree)] = hashlib.md5(f.read()).hexdigest()
        self.assertEqual(listed, files)

    def test_programs_and_libraries_are_stripped_and_link_the_c_library(self):
        for f in self.elf_files():
            with self.subTest(file=os.path.basename(f)):
                sections = elf_sections(f)
                self.assertEqual(sorted(s for s in sections if s.startswith(".debug") or s == ".symtab"), [])
                self.assertIn("libc.so.6", needed(f))
        # The build tree keeps what a debugger needs.
        if build_type() in ("Debug", "RelWithDebInfo"):
            self.assertIn(".debug_info", elf_sections(os.path.join(BUILD, "bin", "lumorunner")))

    def test_copyright_and_changelog(self):
        with open(self.packed(self.doc + "/copyright"), encoding="utf-8") as f:
            copyright = f.read()
        self.assertTrue(copyright.startswith(
            "Format: https://www.debian.org/doc/packaging-manuals/copyright-format/1.0/\n"), copyright)
        self.assertRegex(copyright, r"(?m)^Files: \*\nCopyright: .*lumoreport developers\nLicense: \S+")
        # gzip -9n: maximum compression, no file name, no time stamp.
        with open(self.packed(self.doc + "/changelog.gz"), "rb") as f:
            raw = f.read()
        self.assertEqual(raw[:3], b"\x1f\x8b\x08")
        self.assertEqual((raw[3] & 0x08, raw[4:8], raw[8]), (0, b"\0\0\0\0", 2))
        changelog = gzip.decompress(raw).decode("utf-8")
        self.assertTrue(changelog.startswith("lumoreport (%s) " % self.field("Version")), changelog)
        if shutil.which("dpkg-parsechangelog"):
            parsed = subprocess.run(["dpkg-parsechangelog", "-l", "-", "-S", "Version"], input=changelog,
                                    check=True, capture_output=True, text=True).stdout.strip()
            self.assertEqual(parsed, self.field("Version"))

    def test_sample_job_runs_from_the_unpacked_tree(self):
        logs = os.path.join(self.work, "logs")
        done = subprocess.run([self.packed(self.prefix + "/bin/convoy_sim"), "--logsdir", logs], cwd=self.work,
                              env=clean_env(), capture_output=True, text=True, timeout=120)
        self.assertEqual(done.returncode, 0, done.stderr)
        for name in ("ResultsDetails.xml", "ResultsSummary.xml"):
            self.assertTrue(os.path.isfile(os.path.join(logs, name)), name)

    @unittest.skipUnless(shutil.which("lintian"), "needs lintian")
    def test_lintian(self):
        # Errors and warnings only; everything under /opt is what the
        # /opt/lumoreport layout means.
        done = subprocess.run(["lintian", "--fail-on", "none", "--tag-display-limit", "0", self.deb],
                              capture_output=True, text=True, timeout=300)
        self.assertEqual(done.returncode, 0, done.stderr)
        self.assertIn(" dir-or-file-in-opt ", done.stdout)  # lintian did look at the package
        tags = [line for line in done.stdout.splitlines()
                if line.startswith(("E:", "W:")) and " dir-or-file-in-opt " not in line]
        self.assertEqual(tags, [], done.stdout)

if __name__ == "__main__":
    unittest.main()
