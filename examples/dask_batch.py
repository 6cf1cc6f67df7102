#!/usr/bin/python3
# SPDX-License-Identifier: Apache-2.0
"""Enhances a folder of images on a Dask cluster, one task per image, through the zel package.

    python3 examples/dask_batch.py --scheduler tcp://HOST:8786 INPUT_DIR OUTPUT_DIR
    python3 examples/dask_batch.py --scheduler-file FILE INPUT_DIR OUTPUT_DIR
    python3 examples/dask_batch.py --local 2 INPUT_DIR OUTPUT_DIR      (a cluster on this machine)

Every image file of INPUT_DIR (not its subfolders) becomes one task. A worker enhances it with
zel.enhance_file into OUTPUT_DIR/<same name>, in the input's format: the file layer of zel-enhance
itself, so every output equals zel-enhance's for the same file byte for byte, with the ICC profile,
EXIF, XMP, resolution and alpha it keeps. Each output is written under a temporary name beside it and
renamed when complete, so it is never half-written. The workers must see both folders at the same
paths (a shared or network file system) and have zel installed.

It prints one line per failed image and per note (what an output cannot hold), the images each worker
enhanced, and the throughput, and exits with 1 when any image failed. --report FILE also writes all of
it as JSON. --max-memory SIZE is each task's memory budget, as zel-enhance's option of that name.
"""
import argparse
import json
import os
import sys
import time

EXTENSIONS = {".png", ".jpg", ".jpeg", ".bmp", ".tif", ".tiff", ".heic", ".heif", ".avif", ".webp"}


def enhance_file(source, target, max_memory=None):
    """The task: enhances one file. Returns (name, worker address, megapixels, error or None, notes)."""
    import zel

    try:
        from distributed import get_worker

        worker = get_worker().address
    except (ImportError, ValueError):
        worker = "local"
    name = os.path.basename(source)
    options = {} if max_memory is None else {"max_memory": max_memory}
    try:
        report = zel.enhance_file(source, target, **options)
        return name, worker, report.width * report.height / 1e6, None, list(report.notes)
    except (OSError, ValueError) as error:  # one bad file never stops the others
        return name, worker, 0.0, "%s: %s" % (type(error).__name__, error), []


def image_files(folder):
    names = sorted(os.listdir(folder))
    return [n for n in names if os.path.splitext(n)[1].lower() in EXTENSIONS
            and os.path.isfile(os.path.join(folder, n))]


def main(argv=None):
    parser = argparse.ArgumentParser(description="Enhances a folder of images on a Dask cluster.")
    where = parser.add_mutually_exclusive_group(required=True)
    where.add_argument("--scheduler", metavar="ADDRESS", help="the scheduler, e.g. tcp://10.0.0.5:8786")
    where.add_argument("--scheduler-file", metavar="FILE", help="the file dask-scheduler --scheduler-file wrote")
    where.add_argument("--local", metavar="N", type=int, help="start N single-threaded workers on this machine")
    parser.add_argument("--report", metavar="FILE", help="also write the results as JSON")
    parser.add_argument("--max-memory", metavar="SIZE", help="each task's memory budget, e.g. 300M (default 512M)")
    parser.add_argument("input", help="folder of images")
    parser.add_argument("output", help="folder for the enhanced images (created if missing)")
    args = parser.parse_args(argv)

    from distributed import Client, LocalCluster

    input_dir = os.path.abspath(args.input)
    output_dir = os.path.abspath(args.output)
    if os.path.realpath(input_dir) == os.path.realpath(output_dir):
        parser.error("the output folder must differ from the input folder")
    os.makedirs(output_dir, exist_ok=True)
    names = image_files(input_dir)

    cluster = None
    if args.local is not None:
        cluster = LocalCluster(n_workers=args.local, threads_per_worker=1, processes=True,
                               host="127.0.0.1", dashboard_address=None)
        client = Client(cluster)
    elif args.scheduler_file:
        client = Client(scheduler_file=args.scheduler_file)
    else:
        client = Client(args.scheduler)
    try:
        start = time.perf_counter()
        futures = [client.submit(enhance_file, os.path.join(input_dir, n), os.path.join(output_dir, n),
                                 args.max_memory, key="enhance-%d-%s" % (k, n), pure=False)
                   for k, n in enumerate(names)]
        results = client.gather(futures)
        seconds = time.perf_counter() - start
    finally:
        client.close()
        if cluster is not None:
            cluster.close()

    per_worker = {}
    failed = []
    notes = {}
    megapixels = 0.0
    for name, worker, mp, error, lines in results:
        per_worker[worker] = per_worker.get(worker, 0) + 1
        megapixels += mp
        if error:
            failed.append((name, error))
            print("failed: %s: %s" % (name, error), file=sys.stderr)
        if lines:
            notes[name] = lines
            for line in lines:
                print("note: %s" % line, file=sys.stderr)
    for worker, count in sorted(per_worker.items()):
        print("worker %s: %d images" % (worker, count))
    rate = len(names) / seconds if seconds > 0 else 0.0
    print("%d images (%d failed), %.1f megapixels in %.2f s: %.1f images/s, %.1f megapixels/s"
          % (len(names), len(failed), megapixels, seconds, rate, megapixels / seconds if seconds > 0 else 0.0))
    if args.report:
        with open(args.report, "w") as report:
            json.dump({"images": len(names), "failed": dict(failed), "notes": notes, "workers": per_worker,
                       "seconds": seconds, "megapixels": megapixels}, report, indent=1)
    return 1 if failed else 0


if __name__ == "__main__":
    sys.exit(main())
