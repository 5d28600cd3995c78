#!/usr/bin/env python3
"""Makes the comparison's three data sets once, from a fixed seed (the same bytes every time).

  office  20,000 small CSV, JSON and text files plus 12 large logs and SQL dumps (about 1 GiB)
  media   200 files of random bytes (1 GiB)
  many    100,000 files of 1-8 KiB of text

Text is built from a vocabulary with Zipf-like word frequencies, so it compresses like real
text: dated log lines, CSV rows, JSON records and SQL inserts.
"""
import json
import multiprocessing
import os
import random
import sys

MiB = 1 << 20


def vocabulary(rng, n=30000):
    letters = "etaoinshrdlcumwfgypbvkjxqz"
    weights = [12, 9, 8, 8, 7, 7, 6, 6, 6, 4, 4, 3, 3, 2, 2, 2, 2, 2, 2, 1, 1, 1, 1, 1, 1, 1]
    words = set()
    while len(words) < n:
        k = max(1, min(14, int(rng.expovariate(1 / 5.5)) + 1))
        words.add("".join(rng.choices(letters, weights, k=k)))
    words = sorted(words)
    rng.shuffle(words)
    cum, total = [], 0.0
    for i in range(len(words)):
        total += 1.0 / (i + 1) ** 1.07
        cum.append(total)
    return words, cum


class Text:
    def __init__(self, rng):
        self.rng = rng
        self.words, self.cum = vocabulary(rng)
        self.t = 1700000000  # log time, seconds

    def phrase(self, n):
        return " ".join(self.rng.choices(self.words, cum_weights=self.cum, k=n))

    def stamp(self):
        self.t += self.rng.randint(0, 3)
        s = self.t
        days, s = divmod(s - 1700000000, 86400)
        h, s = divmod(s, 3600)
        m, s = divmod(s, 60)
        d = 14 + days
        return f"2023-11-{d % 28 + 1:02d} {h:02d}:{m:02d}:{s:02d}.{self.rng.randint(0, 999):03d}"

    def log_line(self):
        r = self.rng
        level = r.choices(("INFO", "DEBUG", "WARN", "ERROR"), (70, 20, 8, 2))[0]
        return (f"{self.stamp()} {level:5} [worker-{r.randint(1, 16)}] req={r.getrandbits(40):010x} "
                f"user={r.randint(1000, 99999)} {self.phrase(r.randint(4, 14))} "
                f"took={r.randint(1, 4000)}ms\n")

    def sql_line(self, table):
        r = self.rng
        return (f"INSERT INTO {table} (id, customer, city, amount, note, created) VALUES "
                f"({r.randint(1, 10**9)}, '{self.phrase(2)}', '{self.phrase(1)}', "
                f"{r.randint(0, 10**6) / 100:.2f}, '{self.phrase(r.randint(3, 12))}', "
                f"'{self.stamp()}');\n")

    def csv_line(self):
        r = self.rng
        return (f"{r.randint(1, 10**7)},{self.phrase(2)},{self.phrase(1)},"
                f"{r.randint(0, 10**6) / 100:.2f},{self.stamp()},{self.phrase(r.randint(2, 8))}\n")

    def json_record(self):
        r = self.rng
        return json.dumps({
            "id": r.randint(1, 10**9),
            "name": self.phrase(2),
            "email": f"{self.phrase(1)}@{self.phrase(1)}.com",
            "tags": self.phrase(r.randint(1, 5)).split(),
            "score": round(r.random() * 100, 3),
            "created": self.stamp(),
            "note": self.phrase(r.randint(5, 25)),
        }, ensure_ascii=False)

    def prose(self):
        return self.phrase(self.rng.randint(8, 30)).capitalize() + ".\n"


def fill(path, size, line):
    parts, n = [], 0
    while n < size:
        s = line()
        parts.append(s)
        n += len(s)
    data = "".join(parts).encode()[:size]
    with open(path, "wb") as f:
        f.write(data)


_TEXT = None


def text_for(name, i):
    """The shared vocabulary, with a generator seeded for file i of the set."""
    global _TEXT
    if _TEXT is None:
        _TEXT = Text(random.Random("brennix-vocabulary-1"))
    _TEXT.rng = random.Random(f"brennix-{name}-{i}")
    _TEXT.t = 1700000000 + i * 977
    return _TEXT


def office_file(args):
    root, i = args
    text = text_for("office", i)
    rng = text.rng
    if i >= 20000:  # the large logs and dumps
        big = os.path.join(root, "archive")
        os.makedirs(big, exist_ok=True)
        k = i - 20000
        if k < 6:
            fill(os.path.join(big, f"app{k}.log"), 52 * MiB, text.log_line)
        else:
            table = ("orders", "customers", "invoices")[k % 3]
            fill(os.path.join(big, f"{table}{k}.sql"), 52 * MiB, lambda: text.sql_line(table))
        return
    kinds = [
        ("csv", text.csv_line),
        ("json", lambda: text.json_record() + "\n"),
        ("txt", text.prose),
        ("log", text.log_line),
    ]
    ext, line = kinds[i % len(kinds)]
    d = os.path.join(root, f"dept{i % 40:02d}", f"project{i % 173:03d}")
    os.makedirs(d, exist_ok=True)
    size = int(min(200 * 1024, rng.lognormvariate(9.3, 1.0)))
    fill(os.path.join(d, f"doc{i:05d}.{ext}"), max(size, 100), line)


def media_file(args):
    root, i = args
    rng = random.Random(f"brennix-media-{i}")
    d = os.path.join(root, f"album{i % 10}")
    os.makedirs(d, exist_ok=True)
    with open(os.path.join(d, f"clip{i:03d}.bin"), "wb") as f:
        for _ in range(4):
            f.write(rng.randbytes(5 * MiB // 4 + 1024))


def many_file(args):
    root, i = args
    text = text_for("many", i)
    lines = [text.csv_line, text.prose, text.log_line]
    d = os.path.join(root, f"d{i % 100:02d}", f"s{i % 37:02d}")
    os.makedirs(d, exist_ok=True)
    fill(os.path.join(d, f"f{i:06d}.txt"), text.rng.randint(1024, 8192), lines[i % 3])


SETS = {"office": (office_file, 20012), "media": (media_file, 200), "many": (many_file, 100000)}


def main():
    base = sys.argv[1]
    with multiprocessing.Pool(len(os.sched_getaffinity(0))) as pool:
        for name, (make, count) in SETS.items():
            root = os.path.join(base, name)
            done = root + ".done"
            if os.path.exists(done):
                continue
            print(f"making {root} ...", flush=True)
            if os.path.exists(root):
                import shutil
                shutil.rmtree(root)
            os.makedirs(root)
            # The large files first, so that they do not end the run alone.
            order = list(range(count - 1, -1, -1))
            for _ in pool.imap_unordered(make, [(root, i) for i in order], chunksize=1 if count < 50000 else 64):
                pass
            open(done, "w").close()

if __name__ == "__main__":
    main()
