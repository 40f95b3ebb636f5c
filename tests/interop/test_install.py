"""The installed tree: `cmake --install` into a temporary prefix holds every
program and library and the log-view template, and its programs run from there
alone (no build-tree run path, nothing on PATH or LD_LIBRARY_PATH): the sample
job and the README session against the installed server. The Debian package
holds the same files."""
import glob
import os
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

    @unittest.skipUnless(shutil.which(CPACK) and shutil.which("dpkg-deb"), "needs cpack and dpkg-deb")
    def test_debian_package_holds_the_same_files(self):
        out = os.path.join(self.work, "deb")
        # The dependency scan takes most of a minute and checks nothing of ours: left out here.
        subprocess.run([CPACK, "-G", "DEB", "--config", os.path.join(BUILD, "CPackConfig.cmake"), "-B", out,
                        "-D", "CPACK_DEBIAN_PACKAGE_SHLIBDEPS=OFF"],
                       check=True, stdout=subprocess.DEVNULL, timeout=300)
        debs = glob.glob(os.path.join(out, "*.deb"))
        self.assertEqual(len(debs), 1, debs)
        self.assertEqual(subprocess.run(["dpkg-deb", "-f", debs[0], "Package"], check=True,
                                        capture_output=True, text=True).stdout, "lumoreport\n")
        listing = subprocess.run(["dpkg-deb", "-c", debs[0]], check=True, capture_output=True, text=True).stdout
        names = {line.split()[-1] for line in listing.splitlines()}
        expected = (["./opt/lumoreport/bin/" + p for p in PROGRAMS]
                    + ["./opt/lumoreport/lib/" + l for l in libraries()] + ["./opt/lumoreport/" + TEMPLATE])
        self.assertEqual([e for e in expected if e not in names], [])

if __name__ == "__main__":
    unittest.main()
