# SPDX-License-Identifier: Apache-2.0
"""examples/dask_batch.py on a real dask.distributed cluster: a scheduler and two worker processes on
the loopback address, started and stopped here, with their own folders."""
import json
import os
import signal
import subprocess
import sys
import time

import numpy as np
import pytest
from PIL import Image

EXAMPLE = os.path.join(os.path.dirname(__file__), "..", "..", "examples", "dask_batch.py")


def start(command, folder, env):
    log = open(os.path.join(folder, "log"), "wb")
    # A process group of its own, stopped as a whole at the end.
    return subprocess.Popen(command, cwd=folder, env=env, stdout=log, stderr=subprocess.STDOUT,
                            start_new_session=True)


def stop(process):
    for sig, wait in ((signal.SIGTERM, 10), (signal.SIGKILL, 10)):
        try:
            os.killpg(process.pid, sig)
        except ProcessLookupError:
            pass
        try:
            process.wait(timeout=wait)
            return
        except subprocess.TimeoutExpired:
            continue


def group_alive(pgid):
    try:
        os.killpg(pgid, 0)
        return True
    except ProcessLookupError:
        return False


@pytest.fixture
def cluster(tmp_path):
    """Yields (scheduler file, environment for clients); leaves no process running."""
    env = dict(os.environ)
    env["PYTHONPATH"] = os.pathsep.join(p for p in sys.path if p)
    env["DASK_TEMPORARY_DIRECTORY"] = str(tmp_path)
    env["DASK_CONFIG"] = str(tmp_path / "config")
    scheduler_file = tmp_path / "scheduler.json"
    processes = []
    try:
        folder = tmp_path / "scheduler"
        folder.mkdir()
        processes.append(start([sys.executable, "-m", "distributed.cli.dask_scheduler", "--host", "127.0.0.1",
                                "--port", "0", "--no-dashboard", "--scheduler-file", str(scheduler_file)],
                               folder, env))
        deadline = time.monotonic() + 60
        while not scheduler_file.exists():
            assert processes[0].poll() is None, (folder / "log").read_text()
            assert time.monotonic() < deadline, "the scheduler did not start in 60 s"
            time.sleep(0.1)
        for k in range(2):
            folder = tmp_path / ("worker%d" % k)
            folder.mkdir()
            processes.append(start([sys.executable, "-m", "distributed.cli.dask_worker", "--scheduler-file",
                                    str(scheduler_file), "--host", "127.0.0.1", "--nthreads", "1", "--no-nanny",
                                    "--no-dashboard", "--local-directory", str(folder), "--name", "worker%d" % k],
                                   folder, env))
        from distributed import Client

        with Client(scheduler_file=str(scheduler_file), timeout=60) as client:
            client.wait_for_workers(2, timeout=60)
            addresses = sorted(client.scheduler_info()["workers"])
        assert all(a.startswith("tcp://127.0.0.1:") for a in addresses)
        yield str(scheduler_file), env, addresses
    finally:
        for process in reversed(processes):
            stop(process)
        left = [p.pid for p in processes if group_alive(p.pid)]
        assert not left, "processes still running: %s" % left


def make_images(folder, count):
    """Photograph-like pictures (smooth gradients, edges, noise) of assorted sizes, some reduced, as PNG,
    JPEG, BMP and WebP files; the PNG, JPEG and WebP files carry an ICC profile and EXIF data, the PNG
    and JPEG files a resolution."""
    from PIL import ImageCms

    profile = ImageCms.ImageCmsProfile(ImageCms.createProfile("sRGB")).tobytes()
    exif = Image.Exif()
    exif[0x010F] = "zel test camera"   # Make
    exif[0x0112] = 1                   # Orientation
    rng = np.random.default_rng(1234)
    for k in range(count):
        height, width = [(48, 67), (200, 133), (1003, 120), (301, 1100), (150, 150)][k % 5]
        y, x = np.mgrid[0:height, 0:width]
        base = np.stack([(x * 255 // max(width - 1, 1)), (y * 255 // max(height - 1, 1)),
                         ((x + y) * 7 + k * 31) % 256], axis=2).astype(np.int32)
        base[height // 3: height // 2, width // 4: width // 2] = rng.integers(0, 256, 3)
        pixels = np.clip(base + rng.integers(-20, 21, base.shape), 0, 255).astype(np.uint8)
        image = Image.fromarray(pixels, "RGB")
        kind = ("png", "jpg", "bmp", "webp")[k % 4]
        if kind == "bmp":
            image.save(folder / ("image%02d.bmp" % k))
        else:
            image.save(folder / ("image%02d.%s" % (k, kind)), icc_profile=profile, exif=exif, dpi=(300, 300))


def test_a_folder_on_two_workers_matches_zel_enhance(cluster, tmp_path, zel_enhance):
    scheduler_file, env, addresses = cluster
    inputs, outputs, expected = tmp_path / "in", tmp_path / "out", tmp_path / "expected"
    for folder in (inputs, expected):
        folder.mkdir()
    make_images(inputs, 36)
    report = tmp_path / "report.json"
    run = subprocess.run([sys.executable, EXAMPLE, "--scheduler-file", scheduler_file, "--report", str(report),
                          str(inputs), str(outputs)], env=env, capture_output=True, text=True, timeout=300)
    assert run.returncode == 0, run.stdout + run.stderr
    summary = json.loads(report.read_text())
    assert summary["images"] == 36 and summary["failed"] == {}
    assert sorted(summary["workers"]) == addresses, "both workers ran tasks: %s" % summary["workers"]
    assert sum(summary["workers"].values()) == 36

    names = sorted(os.listdir(inputs))
    assert sorted(os.listdir(outputs)) == names  # the same names, no temporary file left
    for name in names:
        subprocess.run([zel_enhance, str(inputs / name), str(expected / name)], check=True, timeout=60)
        # The same bytes as zel-enhance's output, metadata and all.
        assert (outputs / name).read_bytes() == (expected / name).read_bytes(), name
        with Image.open(outputs / name) as ours, Image.open(inputs / name) as source:
            assert not np.array_equal(np.asarray(ours), np.asarray(source)), name
            if not name.endswith(".bmp"):
                assert ours.info.get("icc_profile") == source.info.get("icc_profile") is not None, name
                assert ours.getexif().get(0x010F) == "zel test camera", name


def test_a_bad_file_fails_alone(cluster, tmp_path):
    scheduler_file, env, _ = cluster
    inputs, outputs = tmp_path / "in", tmp_path / "out"
    inputs.mkdir()
    make_images(inputs, 4)
    (inputs / "broken.png").write_bytes(b"\x89PNG\r\n\x1a\n not a picture")
    run = subprocess.run([sys.executable, EXAMPLE, "--scheduler-file", scheduler_file, str(inputs), str(outputs)],
                         env=env, capture_output=True, text=True, timeout=300)
    assert run.returncode == 1
    assert "failed: broken.png" in run.stderr
    assert sorted(os.listdir(outputs)) == sorted(n for n in os.listdir(inputs) if n != "broken.png")
