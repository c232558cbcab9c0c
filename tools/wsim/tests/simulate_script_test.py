# scripts/simulate.sh on a copy of the repository's scripts with stand-ins for set-up and CMake:
# the first call sets up, configures and builds, showing the build's progress while it runs; a
# second call only builds (which is quick when nothing changed), and the simulator gets the
# arguments. Usage: simulate_script_test.py REPOSITORY
import os
import pathlib
import shutil
import subprocess
import sys
import tempfile

repository = pathlib.Path(sys.argv[1])
failures = []

with tempfile.TemporaryDirectory() as folder:
    root = pathlib.Path(folder)
    (root / "scripts").mkdir()
    shutil.copy(repository / "scripts" / "simulate.sh", root / "scripts" / "simulate.sh")
    calls = root / "calls.txt"
    (root / "scripts" / "setup.sh").write_text(f"#!/bin/sh\necho setup >> '{calls}'\n")
    (root / "scripts" / "setup.sh").chmod(0o755)
    tools = root / "bin"
    tools.mkdir()
    # A CMake whose build takes three seconds and prints build-tool progress lines.
    (tools / "cmake").write_text(f"""#!/bin/sh
echo "cmake $*" >> '{calls}'
case "$1" in
  --preset) mkdir -p build/release && : > build/release/build.ninja ;;
  --build)
    echo "[1/2] Building CXX object wsim.o"; sleep 3; echo "[2/2] Linking CXX executable wsim"
    printf '#!/bin/sh\\necho "wsim $*"\\n' > build/release/wsim; chmod +x build/release/wsim ;;
esac
""")
    (tools / "cmake").chmod(0o755)
    env = {**os.environ, "PATH": f"{tools}:{os.environ['PATH']}"}

    def run():
        calls.write_text("")
        r = subprocess.run(["bash", str(root / "scripts" / "simulate.sh"), "--boots", "2"], env=env, cwd=folder,
                           capture_output=True, text=True, timeout=60)
        return r, calls.read_text().splitlines()

    first, first_calls = run()
    if first.returncode != 0 or first.stdout != "wsim --boots 2\n":
        failures.append(f"first call: exit {first.returncode}, {first.stdout!r}, {first.stderr!r}")
    if first_calls != ["setup", "cmake --preset release", "cmake --build --preset release --target wsim"]:
        failures.append(f"first call ran {first_calls}")
    if "simulate.sh: building the simulator [1/2]" not in first.stderr:
        failures.append(f"no progress shown during a three-second build: {first.stderr!r}")
    second, second_calls = run()
    if second.returncode != 0 or second.stdout != "wsim --boots 2\n":
        failures.append(f"second call: exit {second.returncode}, {second.stdout!r}, {second.stderr!r}")
    if second_calls != ["cmake --build --preset release --target wsim"]:
        failures.append(f"second call ran {second_calls}, not the build alone")

for f in failures:
    print(f)
print(f"{len(failures)} problems")
sys.exit(1 if failures else 0)
