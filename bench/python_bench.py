#!/usr/bin/python3
# SPDX-License-Identifier: Apache-2.0
"""Figures of the Python package: zel.enhance against the C call, threads, and a folder on Dask.

    python3 bench/python_bench.py [--build DIR] [--only enhance|threads|memory|dask]
                                  [--images N] [--workers N] [--folder-command CMD]

  enhance  zel.enhance on 1000 x 1000 (and a few other shapes) against ZEL_img_proc_ex called through
           ctypes on the same buffers: medians of alternating batches, per call.
  threads  the same total work on one thread and on two (a thread pool, one image a call): the
           speed-up of two threads over one.
  memory   the maximum resident set (GNU time, from outside) of a process that enhances a 4960 x 7016
           page in place, laid out as the library stores it and in layouts that go through the band
           API, beside one that only fills the page: what each path adds.
  dask     a folder of photographs (crops of samples/ saved as PNG) through examples/dask_batch.py on a
           local Dask cluster of --workers single-threaded workers, beside a serial loop of
           `zel-enhance IN OUT` over the same files and zel-enhance's folder mode at -j 1 and
           -j --workers (the outputs checked against the loop's). --folder-command runs one more command over the
           folder, timed as a whole: {in} and {out} are replaced by the folders, for example
           --folder-command 'zel-enhance -j 2 -o {out} {in}/*.png' (run by the shell).

DIR is a CMake build folder with the package (python/) and the tool (tools/zel-enhance); default
build/release. Each result is checked against the C library before it is timed.
"""
import argparse
import concurrent.futures
import ctypes
import os
import platform
import re
import shutil
import statistics
import subprocess
import sys
import tempfile
import time

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))


def processor():
    with open("/proc/cpuinfo") as info:
        for line in info:
            if line.startswith("model name"):
                return line.split(":", 1)[1].strip()
    return platform.processor()


def median_per_call(functions, calls, batches):
    """Alternates batches of `calls` calls of each function; returns each one's median seconds a call."""
    times = [[] for _ in functions]
    for _ in range(batches):
        for k, function in enumerate(functions):
            start = time.perf_counter()
            for _ in range(calls):
                function()
            times[k].append((time.perf_counter() - start) / calls)
    return [(statistics.median(t), min(t)) for t in times]


def bench_enhance(np, zel, reference):
    lib = reference.library()
    print("== zel.enhance against ZEL_img_proc_ex through ctypes (ms a call, %s kernels): medians and, on a"
          % zel.query(1000, 1000).kernels)
    print("   shared machine the least disturbed, the fastest batches")
    print("%-34s %9s %9s %7s %9s %9s %7s" % ("image", "C call", "zel", "zel/C", "fastest C", "zel", "zel/C"))
    rng = np.random.default_rng(1)
    cases = [("1000 x 1000 RGB, out=", 1000, 1000, 3, "RGB", True),
             ("1000 x 1000 RGB, new array", 1000, 1000, 3, "RGB", False),
             ("1000 x 1000 BGR, out=", 1000, 1000, 3, "BGR", True),
             ("1000 x 1000 RGBA, out=", 1000, 1000, 4, "RGB", True),
             ("999 x 1000 RGB (band API), out=", 1000, 999, 3, "RGB", True)]
    for name, height, width, channels, order, into in cases:
        image = rng.integers(0, 256, (height, width, channels), dtype=np.uint8)
        out = np.empty_like(image)
        block = reference.header_for(width, height, channels, order)
        rows = reference.padded(image)
        result = np.empty_like(rows)
        header, bits, out_bits = ctypes.addressof(block), rows.ctypes.data, result.ctypes.data

        def c_call():
            lib.ZEL_img_proc_ex(header, bits, None, out_bits)

        if into:
            def zel_call():
                zel.enhance(image, order=order, out=out)
        else:
            def zel_call():
                zel.enhance(image, order=order)

        zel_call()
        expected = reference.enhance(image, order)
        assert np.array_equal(zel.enhance(image, order=order), expected), name
        (c, c_min), (z, z_min) = median_per_call([c_call, zel_call], calls=10, batches=31)
        print("%-34s %9.3f %9.3f %7.3f %9.3f %9.3f %7.3f"
              % (name, c * 1e3, z * 1e3, z / c, c_min * 1e3, z_min * 1e3, z_min / c_min))


def bench_threads(np, zel, reference):
    print("== threads: 32 images of 1000 x 1000 RGB, one call an image (median of 7 alternating runs)")
    rng = np.random.default_rng(2)
    images = [rng.integers(0, 256, (1000, 1000, 3), dtype=np.uint8) for _ in range(4)]
    # Every call has an output of its own.
    work = [(images[k % 4], np.empty_like(images[k % 4])) for k in range(32)]
    for image in images:
        assert np.array_equal(zel.enhance(image), reference.enhance(image, "RGB"))

    def run(threads):
        def one(item):
            image, out = item
            begin = time.perf_counter()
            zel.enhance(image, out=out)
            return time.perf_counter() - begin

        with concurrent.futures.ThreadPoolExecutor(threads) as pool:
            start, cpu = time.perf_counter(), time.process_time()
            in_calls = sum(pool.map(one, work))
            wall = time.perf_counter() - start
            return wall, time.process_time() - cpu, in_calls / wall

    ones, twos = [], []
    for _ in range(7):
        ones.append(run(1))
        twos.append(run(2))
    # Processor time over wall time tells how many cores the process got: the machine may be shared.
    # The time spent inside zel.enhance, summed over the threads, over the wall time tells how many
    # calls ran at once: at most 1 if a call held the interpreter lock.
    for name, runs in (("one thread ", ones), ("two threads", twos)):
        wall = statistics.median(r[0] for r in runs)
        cores = statistics.median(r[1] / r[0] for r in runs)
        at_once = statistics.median(r[2] for r in runs)
        print("%s %.1f ms (%.1f images/s), %.2f cores busy, %.2f calls at once"
              % (name, wall * 1e3, len(work) / wall, cores, at_once))
    print("speed-up of two threads over one: %.2f"
          % (statistics.median(r[0] for r in ones) / statistics.median(r[0] for r in twos)))


MEMORY_CASES = [
    ("the page alone, no call", "pass"),
    ("in place, rows as stored", "zel.enhance(page, out=page)"),
    ("in place, columns reversed (band API)", "view = page[:, ::-1]; zel.enhance(view, out=view)"),
    ("in place, channels reversed (band API)", "view = page[..., ::-1]; zel.enhance(view, out=view)"),
    ("into a second page", "zel.enhance(page, out=numpy.ones_like(page))"),
]


def bench_memory(build):
    print("== maximum resident set, 4960 x 7016 RGB page (%.1f MB), /usr/bin/time -f %%M" % (4960 * 7016 * 3 / 1e6))
    env = dict(os.environ, PYTHONPATH=os.path.join(build, "python"))
    for name, statement in MEMORY_CASES:
        program = ("import numpy, zel\npage = numpy.full((7016, 4960, 3), 100, numpy.uint8)\n%s\n" % statement)
        run = subprocess.run(["/usr/bin/time", "-f", "%M", sys.executable, "-c", program], env=env,
                             capture_output=True, text=True, check=True)
        print("%-42s %8.1f MB" % (name, int(run.stderr.strip().splitlines()[-1]) / 1024))


def make_photographs(folder, count):
    from PIL import Image

    sources = [Image.open(os.path.join(ROOT, "samples", n)).convert("RGB") for n in ("coffee.png", "retina.jpg")]
    for k in range(count):
        source = sources[k % 2]
        w, h = source.size
        # Crops of assorted sizes, some mirrored, so no two files are the same.
        left, top = (k * 37) % (w // 4), (k * 23) % (h // 4)
        crop = source.crop((left, top, w - (k * 13) % (w // 5), h - (k * 7) % (h // 5)))
        if k % 3 == 1:
            crop = crop.transpose(Image.Transpose.FLIP_LEFT_RIGHT)
        crop.save(os.path.join(folder, "photo%03d.png" % k))


def bench_dask(build, images, workers, folder_command):
    tool = os.path.join(build, "tools", "zel-enhance")
    env = dict(os.environ, PYTHONPATH=os.path.join(build, "python"))
    scratch = tempfile.mkdtemp(prefix="zel-bench-")
    try:
        inputs = os.path.join(scratch, "in")
        os.mkdir(inputs)
        make_photographs(inputs, images)
        names = sorted(os.listdir(inputs))
        megapixels = 0.0
        from PIL import Image

        for n in names:
            with Image.open(os.path.join(inputs, n)) as image:
                megapixels += image.width * image.height / 1e6
        print("== a folder of %d photographs (%.1f megapixels, PNG), %d workers"
              % (len(names), megapixels, workers))

        out = os.path.join(scratch, "serial")
        os.mkdir(out)
        start = time.perf_counter()
        for n in names:
            subprocess.run([tool, os.path.join(inputs, n), os.path.join(out, n)], check=True)
        serial = time.perf_counter() - start
        print("zel-enhance IN OUT, one file after another: %.2f s, %.1f images/s" % (serial, len(names) / serial))

        # Folder mode: one process, -j 1 and -j workers, each output the file of the serial loop.
        rates = {}
        for jobs in sorted({1, workers}):
            out = os.path.join(scratch, "folder-j%d" % jobs)
            start = time.perf_counter()
            subprocess.run([tool, "-o", out, "-j", str(jobs), inputs], check=True, stderr=subprocess.DEVNULL)
            seconds = time.perf_counter() - start
            rates[jobs] = len(names) / seconds
            print("zel-enhance -j %d -o OUT FOLDER: %.2f s, %.1f images/s" % (jobs, seconds, rates[jobs]))
            for n in names:
                with open(os.path.join(out, n), "rb") as a, open(os.path.join(scratch, "serial", n), "rb") as b:
                    assert a.read() == b.read(), n
        if workers > 1:
            print("zel-enhance -j %d over -j 1: %.2fx" % (workers, rates[workers] / rates[1]))

        if folder_command:
            out = os.path.join(scratch, "folder")
            os.mkdir(out)
            command = folder_command.replace("{in}", inputs).replace("{out}", out)
            start = time.perf_counter()
            subprocess.run(command, shell=True, check=True)
            seconds = time.perf_counter() - start
            print("%s: %.2f s, %.1f images/s" % (folder_command, seconds, len(names) / seconds))

        out = os.path.join(scratch, "dask")
        start = time.perf_counter()
        run = subprocess.run([sys.executable, os.path.join(ROOT, "examples", "dask_batch.py"), "--local",
                              str(workers), inputs, out], env=env, check=True, capture_output=True, text=True)
        whole = time.perf_counter() - start
        tasks = re.search(r"in ([0-9.]+) s: ([0-9.]+) images/s", run.stdout)
        print("dask_batch.py --local %d: %s s submit to gather, %s images/s; %.2f s, %.1f images/s with the "
              "cluster's start and stop" % (workers, tasks.group(1), tasks.group(2), whole, len(names) / whole))
        for n in names:
            with Image.open(os.path.join(out, n)) as ours, Image.open(os.path.join(scratch, "serial", n)) as theirs:
                assert ours.tobytes() == theirs.tobytes(), n
        print("every Dask output has the pixels of zel-enhance's")
    finally:
        shutil.rmtree(scratch)


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--build", default=os.path.join(ROOT, "build", "release"))
    parser.add_argument("--only", choices=["enhance", "threads", "memory", "dask"])
    parser.add_argument("--images", type=int, default=48)
    parser.add_argument("--workers", type=int, default=2)
    parser.add_argument("--folder-command")
    args = parser.parse_args()
    build = os.path.abspath(args.build)
    sys.path.insert(0, os.path.join(build, "python"))
    sys.path.insert(0, os.path.join(ROOT, "python", "tests"))
    import numpy as np

    import zel

    with open("/proc/self/maps") as maps:
        os.environ.setdefault("ZEL_LIBRARY", next(line.split()[-1] for line in maps
                                                  if os.path.basename(line.split()[-1]).startswith("libzel.so")))
    import reference

    print("processor: %s, %d cores; Python %s, numpy %s" % (processor(), os.cpu_count(), platform.python_version(),
                                                           np.__version__))
    if args.only in (None, "enhance"):
        bench_enhance(np, zel, reference)
    if args.only in (None, "threads"):
        bench_threads(np, zel, reference)
    if args.only in (None, "memory"):
        bench_memory(build)
    if args.only in (None, "dask"):
        bench_dask(build, args.images, args.workers, args.folder_command)


if __name__ == "__main__":
    main()
