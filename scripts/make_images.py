#!/usr/bin/python3
"""Draws the editor's two pictures and writes them where the page serves them from.

    /usr/bin/python3 scripts/make_images.py [output-folder]

- paper1.jpg: 964 x 598, a light, aged paper surface (cream and beige, fibres, faint foxing).
- botanical_overlay.png: 399 x 672 RGBA, a hand-coloured natural-history plate of a branching,
  net-like sea fan in rose-red with an ochre patch, standing on a small rock, on a cream plate
  whose margins are transparent.

Only Pillow (Debian's python3-pil) is needed. Every random choice comes from one seeded
generator, so a run on the same Pillow version gives the same pictures.
"""

import math
import os
import random
import sys

from PIL import Image, ImageChops, ImageDraw, ImageFilter

SEED = 1797
PAPER_SIZE = (964, 598)
PLATE_SIZE = (399, 672)
SUPERSAMPLE = 2


# ----------------------------------------------------------------------------- shared helpers

def noise_layer(rng, size, cells, blur=0.0):
    """Smooth value noise: a small random grey image enlarged with bicubic filtering."""
    w, h = size
    cw, ch = max(2, int(w / cells)), max(2, int(h / cells))
    small = Image.frombytes("L", (cw, ch), rng.randbytes(cw * ch))
    big = small.resize(size, Image.BICUBIC)
    return big.filter(ImageFilter.GaussianBlur(blur)) if blur > 0 else big


def mix_noise(rng, size, octaves):
    """Sum of value-noise octaves, given as (cell size, weight) pairs; result stays 0..255."""
    acc = None
    total = 0.0
    for cells, weight in octaves:
        layer = noise_layer(rng, size, cells, blur=cells / 6.0)
        if acc is None:
            acc = layer
            total = weight
        else:
            total += weight
            acc = Image.blend(acc, layer, weight / total)
    return acc


def tint(grey, dark, light):
    """Maps a grey image onto the colour ramp dark..light (RGB tuples)."""
    lut = []
    for ch in range(3):
        lut += [int(round(dark[ch] + (light[ch] - dark[ch]) * v / 255.0)) for v in range(256)]
    return Image.merge("RGB", (grey, grey, grey)).point(lut)


def over(base, layer):
    """An RGBA layer laid over an opaque RGB picture."""
    return Image.alpha_composite(base.convert("RGBA"), layer).convert("RGB")


def stretch_contrast(grey, low, high):
    """Maps low..high onto 0..255, clamping outside."""
    span = max(1, high - low)
    return grey.point([max(0, min(255, int((v - low) * 255 / span))) for v in range(256)])


# ----------------------------------------------------------------------------- the paper

def make_paper(rng):
    w, h = PAPER_SIZE

    # Broad mottling of old paper, then finer cloudiness.
    mottle = mix_noise(rng, PAPER_SIZE, [(160, 1.0), (60, 0.6), (22, 0.35)])
    mottle = stretch_contrast(mottle, 70, 190)
    img = tint(mottle, (226, 210, 178), (246, 238, 219))

    # Grain of the sheet.
    grain = Image.frombytes("L", PAPER_SIZE, rng.randbytes(w * h)).filter(ImageFilter.GaussianBlur(0.7))
    grain = stretch_contrast(grain, 96, 160)
    img = Image.blend(img, tint(grain, (214, 198, 166), (250, 244, 228)), 0.22)

    # Fibres: short, faint, slightly curved strokes, lighter and darker than the sheet.
    fibres = Image.new("RGBA", PAPER_SIZE, (0, 0, 0, 0))
    fd = ImageDraw.Draw(fibres)
    for _ in range(1400):
        x, y = rng.uniform(0, w), rng.uniform(0, h)
        a = rng.uniform(0, math.pi)
        length = rng.uniform(6, 26)
        bend = rng.uniform(-0.25, 0.25)
        pts = []
        for i in range(6):
            t = i / 5.0
            ang = a + bend * t
            pts.append((x + math.cos(ang) * length * t, y + math.sin(ang) * length * t))
        if rng.random() < 0.55:
            colour = (150, 122, 84, rng.randint(14, 34))
        else:
            colour = (255, 251, 240, rng.randint(28, 60))
        fd.line(pts, fill=colour, width=1)
    img = Image.alpha_composite(img.convert("RGBA"), fibres.filter(ImageFilter.GaussianBlur(0.4)))

    # Foxing: a few soft brown spots, some with a darker core.
    spots = Image.new("RGBA", PAPER_SIZE, (0, 0, 0, 0))
    sd = ImageDraw.Draw(spots)
    for _ in range(26):
        cx, cy = rng.uniform(0, w), rng.uniform(0, h)
        r = rng.uniform(3, 18)
        sd.ellipse((cx - r, cy - r * rng.uniform(0.7, 1.2), cx + r, cy + r), fill=(160, 112, 62, rng.randint(18, 44)))
        if rng.random() < 0.5:
            rc = r * 0.3
            sd.ellipse((cx - rc, cy - rc, cx + rc, cy + rc), fill=(130, 86, 44, rng.randint(20, 50)))
    img = Image.alpha_composite(img, spots.filter(ImageFilter.GaussianBlur(4)))

    # Age toward the edges: a warm, slightly darker border.
    edge = Image.new("L", PAPER_SIZE, 0)
    ed = ImageDraw.Draw(edge)
    steps = 40
    for i in range(steps):
        inset = i * 3
        ed.rectangle((inset, inset, w - 1 - inset, h - 1 - inset), outline=int(120 * (1 - i / steps) ** 2))
    edge = edge.filter(ImageFilter.GaussianBlur(18))
    brown = Image.new("RGBA", PAPER_SIZE, (176, 140, 92, 255))
    brown.putalpha(edge)
    img = Image.alpha_composite(img, brown)

    return img.convert("RGB")


# ----------------------------------------------------------------------------- the plate

INK = (70, 44, 36)          # sepia engraving ink
ROSE = (196, 66, 86)         # hand-applied rose-red wash
ROSE_DEEP = (178, 50, 72)
OCHRE = (204, 146, 52)
OCHRE_DEEP = (196, 132, 40)
PLATE_CREAM = (243, 233, 210)


class Branch:
    def __init__(self, points, widths):
        self.points = points
        self.widths = widths


def grow_fan(rng, base, scale, inside):
    """Grows the sea fan's branches as polylines; returns the list of branches.

    Limbs radiate from a short stem and put out side branches that also head outward; a
    branch stops where it would crowd another one, so the twigs fill the fan evenly instead
    of piling up at the tips.
    """
    branches = []
    cell = 6 * scale
    occupied = {}

    def crowded(x, y, own, dmin):
        gx, gy = int(x // cell), int(y // cell)
        for dx in (-1, 0, 1):
            for dy in (-1, 0, 1):
                for ox, oy, ob in occupied.get((gx + dx, gy + dy), ()):
                    if ob not in own and math.hypot(ox - x, oy - y) < dmin:
                        return True
        return False

    def mark(x, y, bid):
        occupied.setdefault((int(x // cell), int(y // cell)), []).append((x, y, bid))

    bx, by = base
    stem_top = (bx + 2 * scale, by - 24 * scale)
    branches.append(Branch([base, ((bx + stem_top[0]) / 2 + 3 * scale, (by + stem_top[1]) / 2), stem_top],
                           [6 * scale, 5.5 * scale, 5 * scale]))
    origin = (stem_top[0], stem_top[1] + 30 * scale)

    queue = []
    limbs = 7
    for i in range(limbs):
        t = i / (limbs - 1)
        angle = -math.pi / 2 + (t - 0.5) * math.radians(140) + rng.uniform(-0.04, 0.04)
        queue.append((stem_top[0], stem_top[1], angle, 420 * scale, 3.4 * scale, 4, 0))

    step = 3 * scale
    while queue:
        x, y, a, length, width, depth, parent = queue.pop(0)
        bid = len(branches)
        branches.append(None)
        pts, widths = [(x, y)], [width]
        steps = max(2, int(length / step))
        side = 1 if rng.random() < 0.5 else -1
        for i in range(steps):
            radial = math.atan2(y - origin[1], x - origin[0])
            a += rng.uniform(-0.07, 0.07) + math.atan2(math.sin(radial - a), math.cos(radial - a)) * 0.03
            nx, ny = x + math.cos(a) * step, y + math.sin(a) * step
            if not inside(nx, ny) or (i > 2 and crowded(nx, ny, (bid, parent), 4.2 * scale)):
                break
            x, y = nx, ny
            pts.append((x, y))
            w = width * max(0.3, 1.0 - 0.8 * (i + 1) / steps)
            widths.append(max(0.8 * scale, w))
            mark(x, y, bid)
            if depth > 0 and i >= 3 and rng.random() < 0.11:
                queue.append((x, y, a + side * rng.uniform(0.35, 0.6), length * 0.62,
                              max(0.8 * scale, w * 0.75), depth - 1, bid))
                side = -side
        branches[bid] = Branch(pts, widths)
    return [b for b in branches if b is not None and len(b.points) > 1]


def net_links(rng, branches, scale, max_dist):
    """Cross-links between neighbouring twigs: the reticulate mesh of a sea fan."""
    samples = []
    for bi, b in enumerate(branches):
        for pi in range(0, len(b.points), 2):
            samples.append((b.points[pi][0], b.points[pi][1], bi))
    cell = max_dist
    grid = {}
    for s in samples:
        grid.setdefault((int(s[0] // cell), int(s[1] // cell)), []).append(s)
    links = []
    for s in samples:
        gx, gy = int(s[0] // cell), int(s[1] // cell)
        for dx in (-1, 0, 1):
            for dy in (-1, 0, 1):
                for o in grid.get((gx + dx, gy + dy), ()):
                    if o[2] <= s[2]:
                        continue
                    d = math.hypot(o[0] - s[0], o[1] - s[1])
                    if 4 * scale < d < max_dist and rng.random() < 0.26:
                        links.append(((s[0], s[1]), (o[0], o[1])))
    return links


def draw_polyline(draw, pts, widths, colour):
    for i in range(len(pts) - 1):
        w = max(1, int(round((widths[i] + widths[i + 1]) / 2)))
        draw.line([pts[i], pts[i + 1]], fill=colour, width=w)
        r = w / 2.0
        draw.ellipse((pts[i + 1][0] - r, pts[i + 1][1] - r, pts[i + 1][0] + r, pts[i + 1][1] + r), fill=colour)


def deckled_mask(rng, size, inset, scale):
    """The plate's shape: a cream sheet with slightly irregular, soft edges."""
    w, h = size
    mask = Image.new("L", size, 0)
    md = ImageDraw.Draw(mask)
    pts = []
    n = 60
    left, top, right, bottom = inset, inset, w - inset, h - inset
    for side in range(4):
        for i in range(n):
            t = i / n
            jitter = rng.uniform(-1.6, 1.6) * scale
            if side == 0:
                pts.append((left + (right - left) * t, top + jitter))
            elif side == 1:
                pts.append((right + jitter, top + (bottom - top) * t))
            elif side == 2:
                pts.append((right - (right - left) * t, bottom + jitter))
            else:
                pts.append((left + jitter, bottom - (bottom - top) * t))
    md.polygon(pts, fill=255)
    return mask.filter(ImageFilter.GaussianBlur(1.2 * scale))


def make_plate(rng):
    s = SUPERSAMPLE
    W, H = PLATE_SIZE[0] * s, PLATE_SIZE[1] * s
    inset = 16 * s

    # The sheet: cream, mottled like old paper.
    mottle = stretch_contrast(mix_noise(rng, (W, H), [(90 * s, 1.0), (30 * s, 0.5)]), 80, 180)
    # The sheet stays opaque RGB while it is drawn on (so that translucent strokes blend); the
    # transparent margins are cut at the end.
    sheet = tint(mottle, (232, 219, 192), PLATE_CREAM)

    # Engraved border: a heavy rule and a fine one inside it.
    ink = ImageDraw.Draw(sheet, "RGBA")
    b1 = inset + 12 * s
    ink.rectangle((b1, b1, W - b1, H - b1), outline=INK + (255,), width=2 * s)
    b2 = b1 + 6 * s
    ink.rectangle((b2, b2, W - b2, H - b2), outline=INK + (200,), width=max(1, s // 2 + 1))

    # Plate number: small engraved roman numerals drawn as strokes (no font needed).
    px, py, ph = W - b2 - 34 * s, b2 + 10 * s, 10 * s
    ink.line([(px, py), (px + 4 * s, py + ph), (px + 8 * s, py)], fill=INK + (220,), width=s)
    for x in (12, 16):
        ink.line([(px + x * s, py), (px + x * s, py + ph)], fill=INK + (220,), width=s)

    # The rock the fan stands on.
    base = (W * 0.5, H * 0.80)
    rock_pts = []
    for i in range(28):
        a = math.pi + math.pi * i / 27.0
        rx = 62 * s * (1 + rng.uniform(-0.12, 0.12))
        ry = 30 * s * (1 + rng.uniform(-0.2, 0.2))
        rock_pts.append((base[0] + math.cos(a) * rx, base[1] + 14 * s + math.sin(a) * ry))
    rock_pts.append((base[0] + 60 * s, base[1] + 22 * s))
    rock_pts.append((base[0] - 60 * s, base[1] + 22 * s))
    wash = Image.new("RGBA", (W, H), (0, 0, 0, 0))
    wd = ImageDraw.Draw(wash)
    wd.polygon(rock_pts, fill=(150, 136, 112, 170))
    sheet = over(sheet, wash.filter(ImageFilter.GaussianBlur(2 * s)))
    ink = ImageDraw.Draw(sheet, "RGBA")
    ink.line(rock_pts + [rock_pts[0]], fill=INK + (235,), width=s + 1)
    # Hatching on the shaded side of the rock, kept inside its outline.
    hatch = Image.new("RGBA", (W, H), (0, 0, 0, 0))
    hd = ImageDraw.Draw(hatch)
    for i in range(22):
        x0 = base[0] + (i - 4) * 4 * s
        hd.line([(x0, base[1] + 24 * s), (x0 + 20 * s, base[1] - 20 * s)], fill=INK + (120,), width=max(1, s // 2))
    rock_mask = Image.new("L", (W, H), 0)
    ImageDraw.Draw(rock_mask).polygon(rock_pts, fill=255)
    hatch.putalpha(ImageChops.multiply(hatch.split()[3], rock_mask))
    sheet = over(sheet, hatch)
    ink = ImageDraw.Draw(sheet, "RGBA")
    # The ground line under the rock.
    ink.line([(base[0] - 90 * s, base[1] + 23 * s), (base[0] + 90 * s, base[1] + 23 * s)], fill=INK + (160,), width=s)
    for i in range(40):
        x = base[0] - 88 * s + rng.uniform(0, 176 * s)
        ink.line([(x, base[1] + 25 * s), (x - 4 * s, base[1] + 28 * s)], fill=INK + (90,), width=max(1, s // 2))

    # The fan grows inside an egg-shaped outline above the rock.
    cx, cy = W * 0.5, H * 0.43
    rx, ry = W * 0.40, H * 0.34

    def inside(x, y):
        return ((x - cx) / rx) ** 2 + ((y - cy) / ry) ** 2 < 1.0 and y < base[1] - 20 * s

    fan_base = (base[0] - 2 * s, base[1] - 2 * s)
    branches = grow_fan(rng, fan_base, s, inside)
    links = net_links(rng, branches, s, 13 * s)

    # Hand-applied colour: a broad rose wash over the whole fan, a little off the lines,
    # and an ochre patch on one side, as a colourist would lay them on a printed plate.
    colour = Image.new("RGBA", (W, H), (0, 0, 0, 0))
    cd = ImageDraw.Draw(colour)
    off = (2 * s, 1 * s)
    for b in branches:
        pts = [(x + off[0], y + off[1]) for x, y in b.points]
        draw_polyline(cd, pts, [w * 2.6 + 3 * s for w in b.widths], ROSE + (120,))
    for a, b in links:
        cd.line([(a[0] + off[0], a[1] + off[1]), (b[0] + off[0], b[1] + off[1])], fill=ROSE + (90,), width=4 * s)
    colour = colour.filter(ImageFilter.GaussianBlur(3 * s))
    ochre = Image.new("RGBA", (W, H), (0, 0, 0, 0))
    od = ImageDraw.Draw(ochre)
    ox, oy = cx + rx * 0.30, cy - ry * 0.10
    od.ellipse((ox - 52 * s, oy - 64 * s, ox + 50 * s, oy + 60 * s), fill=OCHRE + (130,))
    ochre = ochre.filter(ImageFilter.GaussianBlur(14 * s))
    fan_mask = colour.split()[3].point(lambda v: 255 if v > 12 else 0).filter(ImageFilter.GaussianBlur(4 * s))
    ochre.putalpha(ImageChops.multiply(ochre.split()[3], fan_mask))
    sheet = over(sheet, colour)
    sheet = over(sheet, ochre)

    # The engraved lines: a fine ink outline under every branch with the colour over it, then
    # the mesh. Inside the ochre patch the colourist's red gives way to ochre.
    ox, oy, orad = cx + rx * 0.30, cy - ry * 0.10, 84 * s

    def branch_colour(x, y):
        f = max(0.0, 1.0 - math.hypot(x - ox, (y - oy) * 0.8) / orad)
        f = f * f * (3 - 2 * f)
        return tuple(int(round(ROSE_DEEP[i] + (OCHRE_DEEP[i] - ROSE_DEEP[i]) * f)) for i in range(3))

    ink = ImageDraw.Draw(sheet, "RGBA")
    for b in branches:
        draw_polyline(ink, b.points, [w + 0.7 * s for w in b.widths], (96, 36, 34, 150))
    for b in branches:
        widths = [max(0.8 * s, w - 0.6 * s) for w in b.widths]
        for i in range(len(b.points) - 1):
            c = branch_colour(*b.points[i + 1])
            draw_polyline(ink, b.points[i:i + 2], widths[i:i + 2], c + (255,))
    for a, b in links:
        c = branch_colour((a[0] + b[0]) / 2, (a[1] + b[1]) / 2)
        ink.line([a, b], fill=INK + (70,), width=max(1, s) + 1)
        ink.line([a, b], fill=c + (230,), width=max(1, s))
    # Stippling around the holdfast.
    for _ in range(220):
        a = rng.uniform(math.pi, 2 * math.pi)
        r = rng.uniform(8, 40) * s
        x, y = fan_base[0] + math.cos(a) * r * 1.4, fan_base[1] + 8 * s + math.sin(a) * r * 0.5
        ink.point((x, y), fill=INK + (150,))

    # Transparent margins: the sheet shows only inside its deckled outline.
    mask = deckled_mask(rng, (W, H), inset, s)
    sheet = sheet.convert("RGBA")
    sheet.putalpha(mask)
    return sheet.resize(PLATE_SIZE, Image.LANCZOS)


def main():
    root = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
    out = sys.argv[1] if len(sys.argv) > 1 else os.path.join(root, "resources", "web", "images")
    os.makedirs(out, exist_ok=True)

    paper = make_paper(random.Random(SEED))
    paper.save(os.path.join(out, "paper1.jpg"), "JPEG", quality=88, optimize=True)

    plate = make_plate(random.Random(SEED + 1))
    plate.save(os.path.join(out, "botanical_overlay.png"), "PNG", optimize=True)

    for name in ("paper1.jpg", "botanical_overlay.png"):
        path = os.path.join(out, name)
        print("%s %d bytes" % (path, os.path.getsize(path)))


if __name__ == "__main__":
    main()
