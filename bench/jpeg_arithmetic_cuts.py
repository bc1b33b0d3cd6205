"""Measures the zero data that arithmetic-coded JPEG segments take past the end
of their data, whole and cut, to choose the decoder's allowances.

Usage: jpeg_arithmetic_cuts.py BUILD_DIR [--streams N] [--cuts N] [--seed S]
           [--extremes] [--save FILE] [--allowance BASE Q0 Q1 Q2 Q3 Q4]
       jpeg_arithmetic_cuts.py BUILD_DIR --load FILE... [--allowance ...]
       jpeg_arithmetic_cuts.py BUILD_DIR --sweep JPEG...

Builds a corpus with cjpeg -arithmetic (noise, blur, gradients, text-like
tiles, plain pictures, bands and stripes; sizes 8 to 640; qualities 1 to
100; every sampling; grey; progressive; restart intervals), or with
--extremes large plain, banded and striped pictures of every coding, and
runs BUILD_DIR's bench_jpeg_zero_data_probe over every whole stream and over
cuts of each (closed with an end-of-image marker). It prints, for every base
of 0 to 8 bytes, the quarter bits a block that each scan kind (sequential,
DC first, DC refinement, AC first, AC refinement) needs so that no whole
segment that holds data goes over, counting the last segment of every scan
(where a whole stream can end) or every segment, and how many cuts each
choice still takes; with --allowance, the same for one choice. Segments that
hold no byte but zeros are not judged (an encoder writes no more for an
interval that codes to zeros). The decoder's own verdicts (the allowances it
was built with) come first.

--sweep: every cut point of each file instead, with how many the decoder
takes and how far each taken cut's picture is from PIL's picture of the
stream closed after the scan it cuts or the scan before (mean absolute
difference, of 255). Cuts that leave a segment no byte but zeros are
counted apart: each is a whole stream of the picture zero data decodes to. Then every cut point of every segment but the last
(each scan's data, each restart interval), with the data from there to the
segment's end removed and the markers after it kept, as when data goes
missing from inside a stream: how many the decoder takes, by the kind of
scan cut, and how far each taken cut's picture is from the whole one.

Not run by CI: 2,000 streams take about five minutes.
"""

import argparse
import io
import json
import math
import os
import subprocess
import tempfile

import numpy as np
from PIL import Image, ImageDraw

KINDS = ("sequential", "DC first", "DC refinement", "AC first", "AC refinement")


# ---------------------------------------------------------------- pictures

def noise(rng, height, width):
    return rng.integers(0, 256, (height, width, 3), dtype=np.uint8)


def blur(rng, height, width):
    base = rng.normal(128, 60, (height, width, 3))
    radius = int(rng.integers(1, 6))
    kernel = np.ones(2 * radius + 1) / (2 * radius + 1)
    for axis in (0, 1):
        base = np.apply_along_axis(lambda line: np.convolve(line, kernel, mode="same"), axis, base)
    return np.clip(base, 0, 255).astype(np.uint8)


def gradient(rng, height, width):
    y, x = np.mgrid[0:height, 0:width].astype(np.float64)
    planes = [a * x / max(width, 1) + b * y / max(height, 1) + c
              for a, b, c in rng.uniform(-255, 255, (3, 3))]
    return np.clip(np.stack(planes, axis=-1), 0, 255).astype(np.uint8)


def text_tiles(rng, height, width):
    """Dark glyphs on a light page, or a tile of them repeated (block-aligned or not)."""
    tile_h, tile_w = (int(rng.integers(8, 65)), int(rng.integers(8, 65)))
    if rng.random() < 0.5:
        tile_h, tile_w = height, width
    tile = Image.new("RGB", (tile_w, tile_h), tuple(int(v) for v in rng.integers(180, 256, 3)))
    draw = ImageDraw.Draw(tile)
    letters = "abcdefghijklmnopqrstuvwxyz0123456789"
    for row in range(0, tile_h, 11):
        line = "".join(letters[int(i)] for i in rng.integers(0, len(letters), max(1, tile_w // 6)))
        draw.text((1, row), line, fill=tuple(int(v) for v in rng.integers(0, 80, 3)))
    pixels = np.asarray(tile)
    reps = (math.ceil(height / tile_h), math.ceil(width / tile_w), 1)
    return np.tile(pixels, reps)[:height, :width]


def plain(rng, height, width):
    return np.full((height, width, 3), rng.integers(0, 256, 3), np.uint8)


def stripes(rng, height, width, period=None):
    period = period or int(rng.choice([2, 4, 8, 16]))
    x = np.arange(width)
    line = (128 + 100 * np.cos(np.pi * (x % period + 0.5) / period)).astype(np.uint8)
    return np.repeat(np.tile(line, (height, 1))[..., None], 3, 2)


def stripes8(rng, height, width):
    """Stripes aligned to the blocks: every block the same."""
    return stripes(rng, height, width, 8)


def banded(rng, height, width):
    """Noise with a plain band at the bottom, where a coder leaves out long zero runs."""
    pixels = noise(rng, height, width)
    pixels[int(height * rng.uniform(0.3, 0.9)):] = rng.integers(0, 256, 3)
    return pixels


CONTENTS = {"noise": noise, "blur": blur, "gradient": gradient, "text": text_tiles, "plain": plain,
            "stripes": stripes, "stripes8": stripes8, "banded": banded}
SAMPLINGS = ("1x1", "2x1", "2x2", "1x2", "4x1", "grey")
QUALITIES = (1, 5, 10, 25, 50, 75, 90, 95, 100)
RESTARTS = (None, "1", "3", "1B", "4B", "25B")


def corpus_options(rng):
    content = str(rng.choice(list(CONTENTS)))
    if rng.random() < 0.3:
        height, width = (int(v) for v in rng.integers(8, 41, 2))
    else:
        height, width = (int(v) for v in rng.integers(8, 641, 2))
    sampling = str(rng.choice(SAMPLINGS))
    quality = int(rng.choice(QUALITIES))
    progressive = bool(rng.random() < 0.5)
    restart = RESTARTS[int(rng.integers(0, len(RESTARTS)))] if rng.random() < 0.4 else None
    return content, height, width, sampling, quality, progressive, restart


def extreme_options():
    """Large pictures whose last blocks cost least: plain, a plain band, block-aligned stripes."""
    for content in ("plain", "banded", "stripes8"):
        for height, width in ((480, 640), (64, 640), (640, 16)):
            for sampling in ("1x1", "2x2", "grey"):
                for quality in (10, 75, 100):
                    for progressive, restart in ((False, None), (True, None), (False, "1"), (True, "1")):
                        yield content, height, width, sampling, quality, progressive, restart


def cjpeg(pixels, sampling, quality, progressive, restart, workdir):
    source = os.path.join(workdir, "source.ppm")
    grey = sampling == "grey"
    Image.fromarray(pixels[..., 0] if grey else pixels, "L" if grey else "RGB").save(source)
    command = ["cjpeg", "-arithmetic", "-quality", str(quality)]
    command += ["-grayscale"] if grey else ["-sample", sampling + ",1x1,1x1"]
    if progressive:
        command.append("-progressive")
    if restart:
        command += ["-restart", restart]
    return subprocess.run(command + [source], check=True, capture_output=True).stdout


# ---------------------------------------------------------------- probing

def probe(build_dir, paths):
    tool = os.path.join(build_dir, "bench", "bench_jpeg_zero_data_probe")
    result = subprocess.run([tool], input="\n".join(paths) + "\n", capture_output=True, text=True, check=True)
    return [json.loads(line) for line in result.stdout.splitlines()]


def scan_data_start(data):
    at = 2
    while at + 4 <= len(data):
        length = (data[at + 2] << 8) | data[at + 3]
        if data[at + 1] == 0xDA:
            return at + 2 + length
        at += 2 + length
    return len(data)


def scan_ends(data):
    """Offsets of the marker ending each scan's entropy-coded data."""
    ends = []
    at = 2
    while at + 4 <= len(data) and data[at] == 0xFF:
        code = data[at + 1]
        if code == 0xD9:
            break
        at += 2 + ((data[at + 2] << 8) | data[at + 3])
        if code != 0xDA:
            continue
        while True:
            at = data.find(b"\xff", at)
            if at < 0:
                return ends
            following = at + 1
            while following < len(data) and data[following] == 0xFF:
                following += 1
            if following >= len(data):
                return ends
            if data[following] == 0 or 0xD0 <= data[following] <= 0xD7:
                at = following + 1
                continue
            ends.append(at)
            at = following - 1
            break
    return ends


def segment_bounds(data):
    """(scan, segment, first byte, end) of every entropy-coded segment, the
    end being the marker after it: one segment per restart interval."""
    bounds = []
    at = 2
    scan = 0
    while at + 4 <= len(data) and data[at] == 0xFF:
        code = data[at + 1]
        if code == 0xD9:
            break
        at += 2 + ((data[at + 2] << 8) | data[at + 3])
        if code != 0xDA:
            continue
        segment = 0
        while True:
            end = at
            while end + 1 < len(data) and not (data[end] == 0xFF and data[end + 1] not in (0x00, 0xFF)):
                end += 1
            if end + 1 >= len(data):
                return bounds
            bounds.append((scan, segment, at, end))
            if not 0xD0 <= data[end + 1] <= 0xD7:
                break
            at = end + 2
            segment += 1
        at = end
        scan += 1
    return bounds


# ---------------------------------------------------------------- allowances

def judged(holds_data):
    """A segment that holds no byte but zeros is what an encoder writes for
    the values zero data decodes to: it is not judged, wherever it stands."""
    return holds_data


def allowed(kind_bits, base, kind, blocks):
    return base + blocks * kind_bits[kind] // 32


def needed_quarter_bits(segments, base):
    """Per kind, the least quarter bits a block that keep every segment within base + bits."""
    need = [0] * len(KINDS)
    over_base = [0] * len(KINDS)
    for kind, holds_data, used, blocks in segments:
        if not judged(holds_data):
            continue
        if used <= base:
            continue
        if blocks == 0:
            over_base[kind] += 1
            continue
        need[kind] = max(need[kind], math.ceil((used - base) * 32 / blocks))
        while base + blocks * need[kind] // 32 < used:
            need[kind] += 1
    return need, over_base


def whole_segments(results, every_segment):
    rows = []
    for result in results:
        last_segment = {}
        for scan, segment, *_ in result["segments"]:
            last_segment[scan] = max(segment, last_segment.get(scan, 0))
        for scan, segment, last, kind, holds_data, used, used_up, blocks in result["segments"]:
            if every_segment or segment == last_segment[scan]:
                rows.append((kind, holds_data, used, blocks))
    return rows


def cut_rows(results):
    """Per cut: (refused otherwise, last segment's (kind, holds_data, used, blocks) or None)."""
    rows = []
    for result in results:
        refused_otherwise = not result["accepted"] and "arithmetic-coded data" not in result["refusal"]
        last = [s for s in result["segments"] if s[2]]
        rows.append((refused_otherwise, (last[0][3], last[0][4], last[0][5], last[0][7]) if last else None))
    return rows


def cuts_taken(rows, kind_bits, base):
    taken = [0] * len(KINDS)
    for refused_otherwise, last in rows:
        if refused_otherwise or last is None:
            continue
        kind, holds_data, used, blocks = last
        if not judged(holds_data) or used <= allowed(kind_bits, base, kind, blocks):
            taken[kind] += 1
    return taken


# ---------------------------------------------------------------- sweep

def pil_rgb(data):
    return np.asarray(Image.open(io.BytesIO(data)).convert("RGB"), dtype=np.float64)


def holds_no_data(kept):
    """Zeros alone, a 0xFF at the end being a fill byte of the marker after it."""
    return not any(kept.rstrip(b"\xff"))


def zero_data_cuts(data):
    """Cut points that leave the segment they fall in no byte but zeros: such a
    cut, closed, is a whole stream of the picture zero data decodes to."""
    cuts = set()
    for _, _, start, end in segment_bounds(data):
        cut = start
        while cut <= end and holds_no_data(data[start:cut]):
            cuts.add(cut)
            cut += 1
    return cuts


def sweep(build_dir, path, workdir):
    data = open(path, "rb").read()
    ends = scan_ends(data)
    pictures = {}
    for index, end in enumerate(ends):
        try:
            pictures[index] = pil_rgb(data[:end] + b"\xff\xd9")
        except OSError:
            pass
    start = scan_data_start(data)
    paths = []
    for cut in range(2, len(data) - 2):
        cut_path = os.path.join(workdir, "cut_%d.jpg" % cut)
        with open(cut_path, "wb") as stream:
            stream.write(data[:cut] + b"\xff\xd9")
        paths.append(cut_path)
    results = probe(build_dir, paths)
    zero_data = zero_data_cuts(data)
    taken, worst, worst_at, taken_inside = 0, 0.0, None, 0
    first_dc_taken, first_dc_worst = 0, 0.0
    zero_data_taken = 0
    for cut, result in zip(range(2, len(data) - 2), results):
        if not result["accepted"]:
            continue
        if cut in zero_data:
            zero_data_taken += 1
            continue
        taken += 1
        scan = next((index for index, end in enumerate(ends) if cut <= end), len(ends) - 1)
        at_scan_end = cut in ends or cut - 1 in ends
        candidates = [pictures[i] for i in (scan - 1, scan) if i in pictures]
        decoded = pil_rgb(data[:cut] + b"\xff\xd9")
        difference = min(float(np.abs(decoded - picture).mean()) for picture in candidates)
        if cut > start and not at_scan_end:
            taken_inside += 1
        if scan == 0:
            first_dc_taken += 1
            first_dc_worst = max(first_dc_worst, difference)
        if difference > worst:
            worst, worst_at = difference, cut
    print("%s: %d bytes, %d scans; %d of %d cut points taken, %d inside scans; worst mean difference "
          "%.1f/255 (cut at %s, %d bytes before the end); first scan: %d taken, worst %.1f/255; "
          "cuts leaving a segment no byte but zeros (whole streams of another picture, not counted above): "
          "%d taken of %d"
          % (os.path.basename(path), len(data), len(ends), taken, len(results) - len(zero_data), taken_inside,
             worst, worst_at, len(data) - (worst_at or 0), first_dc_taken, first_dc_worst, zero_data_taken,
             len(zero_data)))
    sweep_middle(build_dir, path, data, workdir)


def sweep_middle(build_dir, path, data, workdir):
    """Every cut point of every segment but the last, the markers after it kept."""
    bounds = segment_bounds(data)[:-1]
    whole = pil_rgb(data)
    cuts, paths = [], []
    for scan, segment, start, end in bounds:
        for keep in range(end - start):
            cut_path = os.path.join(workdir, "middle_%d.jpg" % len(paths))
            with open(cut_path, "wb") as stream:
                stream.write(data[:start + keep] + data[end:])
            cuts.append((scan, segment, keep, end - start))
            paths.append(cut_path)
    if not paths:
        print("  no segment before the last")
        return
    results = probe(build_dir, paths)
    kinds = {}
    for result in probe(build_dir, [path]):
        for row in result["segments"]:
            kinds[(row[0], row[1])] = row[3]
    taken, worst, worst_cut = [0] * len(KINDS), 0.0, None
    per_kind = [0] * len(KINDS)
    zero_data, zero_data_taken = 0, 0
    for cut, cut_path, result in zip(cuts, paths, results):
        kind = kinds.get(cut[:2], 0)
        start = next(bound[2] for bound in bounds if bound[:2] == cut[:2])
        if holds_no_data(data[start:start + cut[2]]):
            zero_data += 1
            zero_data_taken += 1 if result["accepted"] else 0
            continue
        per_kind[kind] += 1
        if not result["accepted"]:
            continue
        taken[kind] += 1
        difference = float(np.abs(pil_rgb(open(cut_path, "rb").read()) - whole).mean())
        if difference > worst:
            worst, worst_cut = difference, cut
    described = ("scan %d, segment %d, keeping %d of %d bytes" % (worst_cut[0] + 1, worst_cut[1] + 1, worst_cut[2],
                                                                    worst_cut[3]) if worst_cut else "none")
    print("  middle segments: %d, %d cut points %s; %d taken %s; worst mean difference from the whole picture "
          "%.1f/255 (%s); leaving a segment no byte but zeros (not counted above): %d taken of %d"
          % (len(bounds), len(cuts) - zero_data, dict(zip(KINDS, per_kind)), sum(taken), dict(zip(KINDS, taken)),
             worst, described, zero_data_taken, zero_data))


# ---------------------------------------------------------------- corpus

def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("build_dir")
    parser.add_argument("--streams", type=int, default=3000)
    parser.add_argument("--cuts", type=int, default=12, help="cut points tried in each stream")
    parser.add_argument("--seed", type=int, default=20261216)
    parser.add_argument("--sweep", nargs="*", default=[])
    parser.add_argument("--save", help="file to keep the measurements in")
    parser.add_argument("--load", nargs="*", default=[], help="measurements kept by --save to report on together")
    parser.add_argument("--allowance", type=int, nargs=6, metavar="N",
                        help="base bytes and quarter bits a block of each kind to report on")
    parser.add_argument("--extremes", action="store_true",
                        help="large plain, banded and striped pictures of every coding instead of random ones")
    arguments = parser.parse_args()
    if arguments.load:
        whole, cuts = [], []
        for path in arguments.load:
            with open(path) as stream:
                kept = json.load(stream)
            whole += kept["whole"]
            cuts += kept["cuts"]
        report(whole, cuts, arguments.allowance)
        return
    with tempfile.TemporaryDirectory() as workdir:
        if arguments.sweep:
            for path in arguments.sweep:
                sweep(arguments.build_dir, path, workdir)
            return
        rng = np.random.default_rng(arguments.seed)
        whole_paths, cut_paths = [], []
        choices = (list(extreme_options()) if arguments.extremes
                   else [corpus_options(rng) for _ in range(arguments.streams)])
        for index, (content, height, width, sampling, quality, progressive, restart) in enumerate(choices):
            data = cjpeg(CONTENTS[content](rng, height, width), sampling, quality, progressive, restart, workdir)
            path = os.path.join(workdir, "whole_%d.jpg" % index)
            with open(path, "wb") as stream:
                stream.write(data)
            whole_paths.append(path)
            start = scan_data_start(data)
            for cut_index, cut in enumerate(sorted(set(int(c) for c in rng.integers(start, len(data) - 2,
                                                                                      arguments.cuts)))):
                cut_path = os.path.join(workdir, "cut_%d_%d.jpg" % (index, cut_index))
                with open(cut_path, "wb") as stream:
                    stream.write(data[:cut] + b"\xff\xd9")
                cut_paths.append(cut_path)
        whole = probe(arguments.build_dir, whole_paths)
        cuts = probe(arguments.build_dir, cut_paths)
        if arguments.save:
            with open(arguments.save, "w") as stream:
                json.dump({"whole": whole, "cuts": cuts}, stream)
        report(whole, cuts, arguments.allowance)


def report(whole, cuts, chosen=None):
    refused_whole = [r for r in whole if not r["accepted"]]
    print("%d whole streams, %d segments; %d cuts" %
          (len(whole), sum(len(r["segments"]) for r in whole), len(cuts)))
    print("whole streams the decoder refuses: %d; cuts it takes: %d"
          % (len(refused_whole), sum(1 for r in cuts if r["accepted"])))
    for result in refused_whole[:20]:
        print("  ", result["refusal"][:200], result["segments"][-1:])
    used_up = sum(1 for r in whole for s in r["segments"] if s[6])
    print("segments whose measuring run was used up: %d" % used_up)
    rows = cut_rows(cuts)
    print("cuts refused otherwise (restart marker missing, library): %d" % sum(1 for r in rows if r[0]))
    per_kind = [0] * len(KINDS)
    for refused_otherwise, last in rows:
        if not refused_otherwise and last is not None:
            per_kind[last[0]] += 1
    print("cuts judged, by the kind of their last segment: %s" % dict(zip(KINDS, per_kind)))
    for label, every in (("last segment of every scan", False), ("every segment", True)):
        segments = whole_segments(whole, every)
        print("\nWhole: %s (%d segments)" % (label, len(segments)))
        for base in range(0, 9):
            need, over_base = needed_quarter_bits(segments, base)
            taken = cuts_taken(rows, need, base)
            print("  base %d: quarter bits a block %s, segments with no block left over base %s; "
                  "cuts taken %s (%d)" % (base, need, over_base, taken, sum(taken)))
    if chosen:
        base, kind_bits = chosen[0], chosen[1:]
        print("\nChosen: base %d, quarter bits a block %s" % (base, kind_bits))
        for label, every in (("last segment of every scan", False), ("every segment", True)):
            over = sum(1 for kind, holds_data, used, blocks in whole_segments(whole, every)
                       if judged(holds_data) and used > allowed(kind_bits, base, kind, blocks))
            print("  whole, %s, over the allowance: %d" % (label, over))
        taken = cuts_taken(rows, kind_bits, base)
        print("  cuts taken %s (%d)" % (taken, sum(taken)))
    # Segments that hold no byte but zeros are not judged, wherever they are.
    for kind in range(len(KINDS)):
        empty = sum(1 for r in whole if any(not s[4] and s[3] == kind for s in r["segments"]))
        empty_segments = sum(1 for r in whole for s in r["segments"] if not s[4] and s[3] == kind)
        empty_last = sum(1 for r in whole for s in r["segments"] if s[2] and not s[4] and s[3] == kind)
        print("whole streams with a %s segment that holds no byte but zeros: %d (%d segments, %d of them last)"
              % (KINDS[kind], empty, empty_segments, empty_last))


if __name__ == "__main__":
    main()
