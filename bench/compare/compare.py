#!/usr/bin/env python3
"""First full backup and restore: Brennix's command line against restic and a tar|zstd|openssl
script, on the three data sets of gen_data.py, interleaved round by round, on all cores.

Prints per set and operation the median seconds, peak memory and output size of each tool, and
each contender's time over ours (above 1: we are faster). Environment:
  BRENNIX_BUILD   build folder holding brennix and bench/brennix_restore_one (default: build)
  BENCH_DIR       where the data sets and the runs go (default: /var/tmp/brennix-compare)
  ROUNDS          interleaved rounds (default: 3)
  SETS            sets to run (default: "office media many")
  RESTORE_SETS    sets whose restore is timed too (default: all of SETS)
"""
import os
import resource
import shutil
import statistics
import subprocess
import sys
import time

HERE = os.path.dirname(os.path.abspath(__file__))
BUILD = os.path.abspath(os.environ.get("BRENNIX_BUILD", os.path.join(HERE, "..", "..", "build")))
BASE = os.environ.get("BENCH_DIR", "/var/tmp/brennix-compare")
ROUNDS = int(os.environ.get("ROUNDS", "3"))
SETS = os.environ.get("SETS", "office media many").split()
RESTORE_SETS = os.environ.get("RESTORE_SETS", " ".join(SETS)).split()
KEY_HEX = "5c" * 32  # the benchmark's own key; nothing of value is protected by it
PASSWORD = "brennix-compare"


def run(argv, env=None, shell=False):
    """Runs a command; gives (seconds, peak resident MiB of the command and its children)."""
    start = time.monotonic()
    p = subprocess.Popen(argv, env=env, shell=shell, stdout=subprocess.DEVNULL,
                         stderr=subprocess.PIPE, executable="/bin/bash" if shell else None)
    _, status, usage = os.wait4(p.pid, 0)
    elapsed = time.monotonic() - start
    err = p.stderr.read().decode(errors="replace")
    p.stderr.close()
    p.returncode = os.waitstatus_to_exitcode(status)
    if p.returncode != 0:
        sys.exit(f"failed ({p.returncode}): {argv}\n{err[-2000:]}")
    return elapsed, usage.ru_maxrss / 1024.0


def du(path):
    total = 0
    for d, _, files in os.walk(path):
        for f in files:
            try:
                total += os.lstat(os.path.join(d, f)).st_size
            except OSError:
                pass
    return total


def warm(path):
    """Reads a data set once so that no tool pays for the first read from disk: the set then
    comes from the page cache for every tool in every round (when memory holds it)."""
    for d, _, files in os.walk(path):
        for f in files:
            with open(os.path.join(d, f), "rb") as fh:
                while fh.read(1 << 20):
                    pass


def fresh(path):
    shutil.rmtree(path, ignore_errors=True)
    os.makedirs(path)
    return path


# ---- Contenders: each gives backup(set) -> (seconds, MiB, stored bytes) and restore(set) ----

class Brennix:
    name = "brennix"

    def work(self, s):
        return os.path.join(BASE, "runs", "brennix", s)

    def backup(self, s):
        w = fresh(self.work(s))
        for d in ("data", "cache", "target"):
            os.makedirs(os.path.join(w, d))
        cfg = os.path.join(w, "config.yaml")
        with open(cfg, "w") as f:
            f.write(f"""app:
  data_dir: {w}/data
backup:
  cache_dir: {w}/cache
  encrypt: true
  encryption_key: {KEY_HEX}
storage:
  mode: self
  targets:
    - {{type: local, path: {w}/target}}
source:
  items:
    - {{type: file, name: {s}, paths: [{os.path.join(BASE, "data", s)}]}}
updater:
  auto_check: false
""")
        env = dict(os.environ, BRENNIX_MACHINE_KEY=os.path.join(BASE, "machine.key"))
        t, m = run([os.path.join(BUILD, "brennix"), "--config", cfg, "--backup-now"], env=env)
        return t, m, du(os.path.join(w, "target"))

    def restore(self, s):
        w = self.work(s)
        out = fresh(os.path.join(w, "restore"))
        t, m = run([os.path.join(BUILD, "bench", "brennix_restore_one"),
                    os.path.join(w, "target"), KEY_HEX, out])
        return t, m


class Restic:
    name = "restic"

    def work(self, s):
        return os.path.join(BASE, "runs", "restic", s)

    def env(self, s):
        return dict(os.environ, RESTIC_REPOSITORY=os.path.join(self.work(s), "repo"),
                    RESTIC_PASSWORD=PASSWORD, RESTIC_CACHE_DIR=os.path.join(self.work(s), "cache"))

    def backup(self, s):
        w = fresh(self.work(s))
        env = self.env(s)
        run(["restic", "init"], env=env)  # not timed: a fresh repository
        t, m = run(["restic", "backup", "--quiet", os.path.join(BASE, "data", s)], env=env)
        return t, m, du(os.path.join(w, "repo"))

    def restore(self, s):
        out = fresh(os.path.join(self.work(s), "restore"))
        return run(["restic", "restore", "latest", "--target", out], env=self.env(s))


class Script:
    """What an administrator would write: tar, zstd on every core, openssl, sha256sum."""
    name = "tar|zstd|openssl"

    def work(self, s):
        return os.path.join(BASE, "runs", "script", s)

    def backup(self, s):
        w = fresh(self.work(s))
        src = os.path.join(BASE, "data", s)
        out = os.path.join(w, "backup.tar.zst.enc")
        t, m = run(f"set -o pipefail; tar -C '{src}' -cf - . | zstd -T0 -3 -q | "
                   f"openssl enc -aes-256-ctr -pbkdf2 -pass pass:{PASSWORD} -out '{out}' && "
                   f"(cd '{w}' && sha256sum backup.tar.zst.enc > backup.tar.zst.enc.sha256)",
                   shell=True)
        return t, m, os.path.getsize(out)

    def restore(self, s):
        w = self.work(s)
        out = fresh(os.path.join(w, "restore"))
        return run(f"set -o pipefail; cd '{w}' && sha256sum -c --quiet backup.tar.zst.enc.sha256 && "
                   f"openssl enc -d -aes-256-ctr -pbkdf2 -pass pass:{PASSWORD} -in backup.tar.zst.enc | "
                   f"zstd -d -q | tar -C '{out}' -xf -", shell=True)


def main():
    for tool in ("restic", "zstd", "openssl", "tar"):
        if shutil.which(tool) is None:
            sys.exit(f"{tool} is missing: run bench/compare/run.sh, which installs it")
    for exe in ("brennix", "bench/brennix_restore_one"):
        if not os.access(os.path.join(BUILD, exe), os.X_OK):
            sys.exit(f"{os.path.join(BUILD, exe)} is missing: build with -DBRENNIX_BENCH=ON")
    subprocess.run([sys.executable, os.path.join(HERE, "gen_data.py"), os.path.join(BASE, "data")],
                   check=True)
    tools = [Brennix(), Restic(), Script()]
    res = {}  # (set, op, tool) -> list of (seconds, MiB, bytes)
    print(f"{len(os.sched_getaffinity(0))} usable CPUs, {ROUNDS} rounds", flush=True)
    for r in range(ROUNDS):
        order = tools[r % len(tools):] + tools[:r % len(tools)]  # who goes first rotates
        for s in SETS:
            warm(os.path.join(BASE, "data", s))
            for tool in order:
                t, m, size = tool.backup(s)
                res.setdefault((s, "backup", tool.name), []).append((t, m, size))
                print(f"round {r + 1} {s:6} backup  {tool.name:17} {t:7.2f} s {m:7.1f} MiB "
                      f"{size / 2**20:8.1f} MiB stored", flush=True)
                if s in RESTORE_SETS:
                    t, m = tool.restore(s)
                    res.setdefault((s, "restore", tool.name), []).append((t, m, 0))
                    print(f"round {r + 1} {s:6} restore {tool.name:17} {t:7.2f} s {m:7.1f} MiB",
                          flush=True)
    print("\nmedians (seconds; in brackets the median over the rounds of the contender's time over "
          "ours in that round, above 1: we are faster)")
    print("| set | operation | " + " | ".join(t.name for t in tools) + " | stored MiB (ours) | "
          "peak MiB (ours) |")
    print("|---|---|" + "---|" * len(tools) + "---|---|")
    for s in SETS:
        for op in ("backup", "restore"):
            if (s, op, "brennix") not in res:
                continue
            med = {t.name: statistics.median(x[0] for x in res[(s, op, t.name)]) for t in tools}
            ours = med["brennix"]
            # The ratio is taken round by round (the tools of one round ran side by side, under
            # the same load) and its median given.
            ratio = {t.name: statistics.median(
                theirs[0] / mine[0]
                for theirs, mine in zip(res[(s, op, t.name)], res[(s, op, "brennix")]))
                for t in tools[1:]}
            cells = [f"{ours:.1f}"] + [f"{med[t.name]:.1f} ({ratio[t.name]:.2f})"
                                       for t in tools[1:]]
            peak = max(x[1] for x in res[(s, op, "brennix")])
            stored = ""
            if op == "backup":
                stored = f"{statistics.median(x[2] for x in res[(s, op, 'brennix')]) / 2**20:.1f}"
            print(f"| {s} | {op} | " + " | ".join(cells) + f" | {stored} | {peak:.0f} |")

if __name__ == "__main__":
    main()
