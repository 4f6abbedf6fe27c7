#!/usr/bin/env python3
"""Draws Nalfor's icons: a white microphone on a violet rounded square.

Writes icons/nalfor-tray-32.png, icons/nalfor-tray-48.png, icons/nalfor.png
(256 px) and icons/nalfor.ico (16 to 256 px). Needs Pillow (Debian's
python3-pil): /usr/bin/python3 tools/make_icons.py
"""
from pathlib import Path

from PIL import Image, ImageDraw

VIOLET = (139, 92, 246, 255)
WHITE = (255, 255, 255, 255)
SCALE = 8  # drawn this many times larger, then reduced: smooth edges


def draw(size: int) -> Image.Image:
    big = size * SCALE
    img = Image.new("RGBA", (big, big), (0, 0, 0, 0))
    d = ImageDraw.Draw(img)
    u = big / 32.0  # drawing unit: 1/32 of the side
    small = size <= 24
    d.rounded_rectangle([0, 0, big - 1, big - 1], radius=round(7 * u), fill=VIOLET)

    # Small sizes get a wider capsule and thicker strokes so the shape survives.
    half_w = (4.2 if small else 4.5) * u
    stroke = round((2.8 if small else 2.2) * u)
    cx = big / 2
    top, bottom = 5 * u, (18 if small else 17.5) * u
    d.rounded_rectangle([cx - half_w, top, cx + half_w, bottom], radius=half_w, fill=WHITE)

    # The holder: a U around the lower half of the capsule.
    gap = (3.0 if small else 2.6) * u
    r = half_w + gap
    arc_cy = bottom - half_w
    d.arc([cx - r, arc_cy - r, cx + r, arc_cy + r], start=0, end=180, fill=WHITE, width=stroke)
    # Its upright ends, up to the middle of the capsule.
    for x in (cx - r, cx + r - stroke):
        d.rectangle([x, arc_cy - 2.5 * u, x + stroke, arc_cy], fill=WHITE)

    # Stem and foot.
    stem_top = arc_cy + r - stroke / 2
    foot_y = (27 if small else 26.5) * u
    d.rectangle([cx - stroke / 2, stem_top, cx + stroke / 2, foot_y], fill=WHITE)
    foot_half = (6 if small else 5.5) * u
    d.rounded_rectangle([cx - foot_half, foot_y - stroke / 2, cx + foot_half, foot_y + stroke / 2],
                        radius=stroke / 2, fill=WHITE)
    return img.resize((size, size), Image.LANCZOS)


def main() -> None:
    out = Path(__file__).resolve().parent.parent / "icons"
    out.mkdir(exist_ok=True)
    draw(32).save(out / "nalfor-tray-32.png", optimize=True)
    draw(48).save(out / "nalfor-tray-48.png", optimize=True)
    draw(256).save(out / "nalfor.png", optimize=True)
    sizes = [16, 24, 32, 48, 64, 128, 256]
    images = {s: draw(s) for s in sizes}
    images[256].save(out / "nalfor.ico", format="ICO", sizes=[(s, s) for s in sizes],
                     append_images=[images[s] for s in sizes[:-1]])


if __name__ == "__main__":
    main()
