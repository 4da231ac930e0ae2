#!/usr/bin/env python3
"""Install the package with pip into a fresh virtual environment, as the
README says, and convert a sample from another directory in a new process.

    pip_install.py WORK_DIR SAMPLES_DIR REFERENCE_PACKAGE_DIR

Exit 0 when the installed package loads its bundled module and converts the
letter as the build tree's package does; 77 (skip) when venv or pip is
missing.
"""
import os
import shutil
import subprocess
import sys

HERE = os.path.dirname(os.path.abspath(__file__))
CONVERT = ("import sys, vw3filter; "
           "sys.stdout.write(vw3filter.module_path() + '\\n' + vw3filter.convert(sys.argv[1], 'html'))")


def main():
    work, samples, reference = (os.path.abspath(a) for a in sys.argv[1:4])
    for module in ("venv", "pip", "setuptools", "wheel"):
        if subprocess.run([sys.executable, "-c", "import " + module]).returncode != 0:
            print("skipped: python3 has no %s (Debian: python3-%s)" % (module, module))
            return 77
    shutil.rmtree(work, ignore_errors=True)
    env_dir = os.path.join(work, "env")
    subprocess.run([sys.executable, "-m", "venv", "--system-site-packages", env_dir], check=True)
    python = os.path.join(env_dir, "bin", "python")
    env = {k: v for k, v in os.environ.items() if k not in ("PYTHONPATH", "LD_PRELOAD")}
    env["VW3_PIP_BUILD_DIR"] = os.path.join(work, "build")
    subprocess.run([python, "-m", "pip", "install", "--quiet", "--no-build-isolation", "--no-index",
                    os.path.dirname(HERE)], check=True, env=env)
    letter = os.path.join(samples, "letter.vw3")
    out = subprocess.run([python, "-c", CONVERT, letter], cwd=work, env=env, check=True,
                         stdout=subprocess.PIPE, text=True).stdout
    module, html = out.split("\n", 1)
    expected = subprocess.run([sys.executable, "-c", CONVERT, letter], cwd=work,
                              env=dict(env, PYTHONPATH=reference), check=True,
                              stdout=subprocess.PIPE, text=True).stdout.split("\n", 1)[1]
    if not module.startswith(env_dir):
        print("the installed package loaded %s, not its bundled module" % module)
        return 1
    if html != expected:
        print("the installed package converts the letter differently from the build tree's")
        return 1
    print("installed in %s; module %s" % (env_dir, module))
    shutil.rmtree(work, ignore_errors=True)
    return 0


if __name__ == "__main__":
    sys.exit(main())
