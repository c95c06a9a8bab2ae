#!/usr/bin/python3
"""Draws every picture of the Quenvara2 window: the face plate, the knob film
strips, the valve film strip, the two-frame switch and button images, and a
contact sheet for looking at the result.

Everything is computed from geometry with numpy (height maps lit by one light
from the upper left) and Pillow (text, polygon masks, PNG output). No random
numbers and no time stamps are used, so every run writes the same bytes.

    /usr/bin/python3 tools/artgen/artgen.py [--resources DIR] [--preview DIR]
"""

import argparse
import math
import os
import shutil
import sys
import time

import numpy as np
from PIL import Image, ImageDraw, ImageFont

# --------------------------------------------------------------------------
# Fixed layout of the window (design pixels). These rectangles are where the
# editor places each control; the plate is drawn around them.
# --------------------------------------------------------------------------

PLATE_W, PLATE_H = 2551, 1028
FRAMES = 64

KNOBS = {
    # name: (file, x, y, w, h, knob centre in frame, radius, style)
    "drive":   ("Butter_Chicken_Knob.png", 524, 299, 434, 470),
    "output":  ("Right_Output_Knob.png", 1561, 296, 466, 492),
    "intrim":  ("Input_adj.png", 1547, 826, 125, 117),
    "outtrim": ("Output_adj.png", 1727, 824, 133, 121),
    "drymix":  ("Middle_Knob.png", 1140, 650, 254, 317),
    "lp":      ("2k_to_20k.png", 2096, 808, 129, 141),
    "hp":      ("20hz_to_2k.png", 1918, 808, 133, 141),
}

# Knob centres and radii on the plate.
BIG_R = 132
KNOB_GEOM = {
    "drive":   (741.0, 520.0, BIG_R),
    "output":  (1794.0, 527.0, BIG_R + 8),
    "drymix":  (1267.0, 772.0, 64.0),
    "intrim":  (1609.5, 878.0, 36.0),
    "outtrim": (1793.5, 878.0, 36.0),
    "hp":      (1984.5, 878.0, 36.0),
    "lp":      (2160.5, 878.0, 36.0),
}

# Defaults shown on the contact sheet (frame index of each strip).
DEFAULT_FRAMES = {"drive": 19, "output": 45, "intrim": 32, "outtrim": 32,
                  "drymix": 63, "lp": 63, "hp": 0}

VALVE = ("valve_ani.png", 1118, 188, 302, 438)

SWITCHES = {
    # name: (file, x, y, w, h of the rectangle, frame w, frame h)
    "typeT":     ("6_T_Off7_T_On.png", 522, 791, 129, 141, 129, 141),
    "typeP1":    ("1_P1_Off2_P1_On.png", 670, 790, 141, 149, 141, 149),
    "typeP2":    ("3_P2_Off4_P2_On.png", 839, 779, 117, 168, 117, 168),
    "overdrive": ("switch_Off_On.png", 222, 478, 199, 399, 199, 399),
    "link":      ("link_button.png", 1584, 210, 75, 48, 150, 96),
    "ultra":     ("UltraX.png", 2116, 409, 145, 141, 145, 141),
    "power":     ("Light_Bulb_Off_On.png", 2105, 559, 192, 195, 192, 195),
}

PRESET_BUTTONS = {
    # name: (file, x, y) of the 70 x 140 rectangle; the 60 x 60 frame is drawn
    # into its top 70 x 70.
    "prev":   ("LeftPreset_60x60.png", 1491, 34),
    "next":   ("RightPreset_60x60.png", 1546, 34),
    "save":   ("Save_60x60.png", 1657, 34),
    "delete": ("Delete_60x60.png", 1729, 34),
}

PRESET_BOX = (954, 18, 500, 110)

# Common centre line of the Ultra button and the bypass lamp.
RIGHT_COLUMN_X = 2190.0

# --------------------------------------------------------------------------
# Materials and light
# --------------------------------------------------------------------------

LIGHT = np.array([-0.50, -0.62, 0.60], dtype=np.float32)
LIGHT /= np.linalg.norm(LIGHT)
HALF = LIGHT + np.array([0.0, 0.0, 1.0], dtype=np.float32)
HALF /= np.linalg.norm(HALF)
LIGHT_PHI = math.atan2(LIGHT[1], LIGHT[0])   # direction towards the light in the image plane
SHADOW_DIR = np.array([-LIGHT[0], -LIGHT[1]], dtype=np.float32)
SHADOW_DIR /= np.linalg.norm(SHADOW_DIR)

ENAMEL = np.array([0.255, 0.300, 0.325], dtype=np.float32)     # blue-grey panel
EAR = np.array([0.225, 0.265, 0.290], dtype=np.float32)
INK = np.array([0.925, 0.880, 0.775], dtype=np.float32)        # cream print
INK_DIM = np.array([0.78, 0.74, 0.65], dtype=np.float32)
AMBER = np.array([1.00, 0.62, 0.16], dtype=np.float32)
BAKELITE = np.array([0.055, 0.052, 0.050], dtype=np.float32)
ALU = np.array([0.74, 0.75, 0.76], dtype=np.float32)

FONT_DIR = "/usr/share/fonts/truetype/clear-sans"
FONT_BOLD = os.path.join(FONT_DIR, "ClearSans-Bold.ttf")
FONT_MEDIUM = os.path.join(FONT_DIR, "ClearSans-Medium.ttf")
FONT_REGULAR = os.path.join(FONT_DIR, "ClearSans-Regular.ttf")
FONT_LICENCE_FILES = ["/usr/share/doc/fonts-clear-sans/copyright",
                      "/usr/share/common-licenses/Apache-2.0"]

SS = 4  # supersampling of the ink layer and polygon masks


# --------------------------------------------------------------------------
# Small numeric helpers
# --------------------------------------------------------------------------

def grid(w, h, x0=0.0, y0=0.0):
    """Pixel-centre coordinates of a w x h area whose top-left is (x0, y0)."""
    ys, xs = np.mgrid[0:h, 0:w].astype(np.float32)
    return xs + np.float32(0.5 + x0), ys + np.float32(0.5 + y0)


def smoothstep(e0, e1, v):
    t = np.clip((v - e0) / (e1 - e0), 0.0, 1.0)
    return t * t * (3.0 - 2.0 * t)


def cover(d):
    """Anti-aliased coverage of a signed distance (negative inside)."""
    return np.clip(0.5 - d, 0.0, 1.0)


def rrect_sdf(x, y, cx, cy, hw, hh, r):
    qx = np.abs(x - cx) - (hw - r)
    qy = np.abs(y - cy) - (hh - r)
    outside = np.hypot(np.maximum(qx, 0.0), np.maximum(qy, 0.0))
    inside = np.minimum(np.maximum(qx, qy), 0.0)
    return outside + inside - r


def segment_sdf(x, y, ax, ay, bx, by, r):
    px, py = x - ax, y - ay
    vx, vy = bx - ax, by - ay
    t = np.clip((px * vx + py * vy) / (vx * vx + vy * vy), 0.0, 1.0)
    return np.hypot(px - t * vx, py - t * vy) - r


def normals_from_height(h):
    gy, gx = np.gradient(h)
    nz = np.ones_like(h)
    n = np.sqrt(gx * gx + gy * gy + 1.0)
    return -gx / n, -gy / n, nz / n


def lit(nx, ny, nz, albedo, amb=0.42, kd=0.72, ks=0.0, shin=24.0):
    """Colour of a surface of the given albedo under the common light.
    A flat, upward-facing surface keeps its albedo exactly (so the plate
    colour is predictable); tilted surfaces get lighter or darker."""
    ndl = np.clip(nx * LIGHT[0] + ny * LIGHT[1] + nz * LIGHT[2], 0.0, 1.0)
    diff = (amb + kd * ndl) / (amb + kd * LIGHT[2])
    col = albedo * diff[..., None]
    if ks > 0.0:
        ndh = np.clip(nx * HALF[0] + ny * HALF[1] + nz * HALF[2], 0.0, 1.0)
        flat = HALF[2] ** shin
        specular = ks * np.clip(ndh ** shin - flat, 0.0, None) / (1.0 - flat)
        col = col + specular[..., None]
    return col


def chrome(nx, ny, nz, tint=(1.0, 1.0, 1.0), base=0.55):
    """Polished metal: a soft studio environment reflected in the surface."""
    ndl = nx * LIGHT[0] + ny * LIGHT[1] + nz * LIGHT[2]
    ndh = np.clip(nx * HALF[0] + ny * HALF[1] + nz * HALF[2], 0.0, 1.0)
    # Horizon band: surfaces that face sideways see the dark room.
    side = 1.0 - nz
    v = base + 0.35 * ndl - 0.55 * side + 0.9 * ndh ** 60
    v = np.clip(v, 0.04, 1.0)
    return v[..., None] * np.array(tint, dtype=np.float32)


def over(dst, src, a):
    a = a[..., None] if a.ndim == dst.ndim - 1 else a
    return dst * (1.0 - a) + src * a


def darken(dst, a):
    return dst * (1.0 - a)[..., None]


def to_u8(img):
    return np.clip(np.round(img * 255.0), 0, 255).astype(np.uint8)


def save_png(path, arr):
    """Writes float RGB(A) as an 8-bit PNG, deterministic and compact."""
    img = Image.fromarray(to_u8(arr), "RGBA" if arr.shape[2] == 4 else "RGB")
    img.save(path, format="PNG", optimize=False, compress_level=9)


def save_strip(path, strip, bg, frame_h):
    """Writes a film strip as an 8-bit palette PNG when that stays true to the
    picture, otherwise as full RGB. The palette holds every colour of the
    frame's border exactly (those are the plate's own pixels, so the frame
    meets the plate without a seam); median cut picks the other entries and
    each pixel takes its nearest entry."""
    u8 = to_u8(strip)
    plate_u8 = to_u8(bg)
    src = Image.fromarray(u8, "RGB")
    border = np.unique(np.concatenate([plate_u8[0], plate_u8[-1], plate_u8[:, 0], plate_u8[:, -1]]), axis=0)
    mode = "rgb"
    if len(border) <= 128:
        n_rest = 256 - len(border)
        rest = src.quantize(colors=n_rest, method=Image.Quantize.MEDIANCUT).getpalette()[:3 * n_rest]
        pal = np.concatenate([border.astype(np.int32), np.array(rest, np.int32).reshape(-1, 3)])
        packed = (u8[..., 0].astype(np.int32) << 16) | (u8[..., 1].astype(np.int32) << 8) | u8[..., 2].astype(np.int32)
        uniq, inverse = np.unique(packed.ravel(), return_inverse=True)
        ucol = np.stack([(uniq >> 16) & 255, (uniq >> 8) & 255, uniq & 255], axis=1).astype(np.int32)
        nearest = np.empty(len(uniq), np.uint8)
        for i in range(0, len(uniq), 8192):
            d = ((ucol[i:i + 8192, None, :] - pal[None, :, :]) ** 2).sum(axis=2)
            nearest[i:i + 8192] = np.argmin(d, axis=1).astype(np.uint8)
        indices = nearest[inverse].reshape(u8.shape[:2])
        back = pal[indices]
        err = np.abs(back - u8.astype(np.int32))
        worst_edge = 0
        for k in range(strip.shape[0] // frame_h):
            f = back[k * frame_h:(k + 1) * frame_h]
            for e_a, e_b in ((f[0], plate_u8[0]), (f[-1], plate_u8[-1]), (f[:, 0], plate_u8[:, 0]), (f[:, -1], plate_u8[:, -1])):
                worst_edge = max(worst_edge, int(np.max(np.abs(e_a - e_b.astype(np.int32)))))
        if worst_edge == 0 and float(np.mean(err)) < 0.6 and int(np.max(err)) <= 24:
            q = Image.fromarray(indices, "P")
            q.putpalette(pal.astype(np.uint8).ravel().tolist())
            q.save(path, format="PNG", optimize=False, compress_level=9)
            mode = "palette (mean error %.2f, max %d)" % (float(np.mean(err)), int(np.max(err)))
        else:
            mode = "rgb (palette would err: edge %d, mean %.2f, max %d)" % (worst_edge, float(np.mean(err)), int(np.max(err)))
    if mode.startswith("rgb"):
        src.save(path, format="PNG", optimize=False, compress_level=9)
    return mode


def poly_mask(w, h, polys, x0=0.0, y0=0.0, ss=SS):
    """Anti-aliased coverage of polygons given in the area's coordinates."""
    im = Image.new("L", (w * ss, h * ss), 0)
    d = ImageDraw.Draw(im)
    for pts in polys:
        d.polygon([((px - x0) * ss, (py - y0) * ss) for px, py in pts], fill=255)
    im = im.reduce(ss)
    return np.asarray(im, dtype=np.float32) / 255.0


# --------------------------------------------------------------------------
# Ink layer: text and scale marks drawn at 4x and reduced, for clean edges
# --------------------------------------------------------------------------

class Ink:
    def __init__(self, w, h):
        self.w, self.h = w, h
        self.img = Image.new("L", (w * SS, h * SS), 0)
        self.draw = ImageDraw.Draw(self.img)
        self.fonts = {}

    def font(self, path, size):
        key = (path, size)
        if key not in self.fonts:
            self.fonts[key] = ImageFont.truetype(path, int(round(size * SS)))
        return self.fonts[key]

    def text(self, x, y, s, size, path=FONT_BOLD, tracking=0.0, anchor="m", fill=255):
        """Text centred on x (anchor "m"), left-aligned ("l") or right-aligned
        ("r"); y is the middle of the capitals."""
        f = self.font(path, size)
        track = tracking * SS
        widths = [f.getlength(c) for c in s]
        total = sum(widths) + track * (len(s) - 1)
        if anchor == "m":
            cx = x * SS - total / 2.0
        elif anchor == "l":
            cx = x * SS
        else:
            cx = x * SS - total
        # Middle of the capitals: Pillow's "ls" anchor puts the baseline at y.
        cap = f.getbbox("H", anchor="ls")
        base = y * SS - (cap[1] + cap[3]) / 2.0
        for c, wdt in zip(s, widths):
            self.draw.text((cx, base), c, font=f, anchor="ls", fill=fill)
            cx += wdt + track

    def line(self, x0, y0, x1, y1, width, fill=255):
        """A straight stroke with square ends, as a polygon."""
        dx, dy = x1 - x0, y1 - y0
        n = math.hypot(dx, dy)
        px, py = -dy / n * width / 2.0, dx / n * width / 2.0
        pts = [(x0 + px, y0 + py), (x1 + px, y1 + py), (x1 - px, y1 - py), (x0 - px, y0 - py)]
        self.draw.polygon([(a * SS, b * SS) for a, b in pts], fill=fill)

    def circle(self, cx, cy, r, fill=255):
        self.draw.ellipse([(cx - r) * SS, (cy - r) * SS, (cx + r) * SS, (cy + r) * SS], fill=fill)

    def ring(self, cx, cy, r, width, fill=255):
        self.draw.ellipse([(cx - r) * SS, (cy - r) * SS, (cx + r) * SS, (cy + r) * SS],
                          outline=fill, width=int(round(width * SS)))

    def rrect(self, x0, y0, x1, y1, r, width, fill=255):
        self.draw.rounded_rectangle([x0 * SS, y0 * SS, x1 * SS, y1 * SS], radius=r * SS,
                                    outline=fill, width=int(round(width * SS)))

    def polygon(self, pts, fill=255):
        self.draw.polygon([(a * SS, b * SS) for a, b in pts], fill=fill)

    def mask(self):
        return np.asarray(self.img.reduce(SS), dtype=np.float32) / 255.0


def pointer_dir(angle_deg):
    """Unit vector of a knob angle measured clockwise from 12 o'clock."""
    a = math.radians(angle_deg)
    return math.sin(a), -math.cos(a)


def frame_angle(k):
    """Pointer angle of strip frame k: 270 degrees from 7:30 to 4:30."""
    return -135.0 + 270.0 * k / (FRAMES - 1)


# --------------------------------------------------------------------------
# Scales around the knobs
# --------------------------------------------------------------------------

def draw_scale(ink, cx, cy, r_in, major, minor_per, len_major, len_minor, w_major, w_minor,
               labels=None, label_r=None, label_size=22.0):
    """Ticks from -135 to +135 degrees; `major` intervals, `minor_per` minor
    ticks between majors; labels is a list of texts for the majors (or None)."""
    steps = major * minor_per
    for i in range(steps + 1):
        a = -135.0 + 270.0 * i / steps
        ux, uy = pointer_dir(a)
        is_major = i % minor_per == 0
        ln = len_major if is_major else len_minor
        w = w_major if is_major else w_minor
        ink.line(cx + ux * r_in, cy + uy * r_in, cx + ux * (r_in + ln), cy + uy * (r_in + ln), w)
        if is_major and labels is not None:
            t = labels[i // minor_per]
            if t:
                lr = label_r
                ink.text(cx + ux * lr, cy + uy * lr, t, label_size, path=FONT_MEDIUM, tracking=0.5)


# --------------------------------------------------------------------------
# Face plate
# --------------------------------------------------------------------------

EAR_W = 132
DISPLAY = (942, 22, 1468, 124)       # preset display glass, x0, y0, x1, y1
VALVE_OPEN = (1124, 194, 1414, 620)  # valve window opening, x0, y0, x1, y1
VENT_X0, VENT_PITCH, VENT_COUNT, VENT_Y = 1940.0, 36.0, 12, 86.0
CENTRE_PANEL = (1269.0, 576.0, 192.0, 426.0, 18.0)  # centre x, y, half width, half height, corner


def bevel_height(d, width, height):
    """Rounded edge: full height at distance >= width from the edge."""
    t = np.clip(d / width, 0.0, 1.0)
    return height * np.sqrt(1.0 - (1.0 - t) ** 2)


def draw_screw(rgb, cx, cy, r, slot_angle):
    """A domed, slotted screw head lit like everything else."""
    x0, y0 = int(cx - r - 8), int(cy - r - 8)
    w = h = int(2 * r + 18)
    x, y = grid(w, h, x0, y0)
    dx, dy = x - cx, y - cy
    rr = np.hypot(dx, dy)
    sub = rgb[y0:y0 + h, x0:x0 + w]
    # Shadow of the head on the plate.
    sd = np.hypot(dx - SHADOW_DIR[0] * 2.5, dy - SHADOW_DIR[1] * 2.5)
    sub[:] = darken(sub, 0.45 * (1.0 - smoothstep(r - 1.0, r + 4.0, sd)))
    rho = np.clip(rr / r, 0.0, 1.0)
    hgt = r * 0.45 * np.sqrt(np.clip(1.0 - rho ** 2, 0.0, 1.0))
    ux, uy = math.cos(slot_angle), math.sin(slot_angle)
    slot_d = np.maximum(np.abs(dx * -uy + dy * ux) - r * 0.12, np.abs(dx * ux + dy * uy) - r * 0.86)
    slot = cover(slot_d)
    hgt = hgt - slot * r * 0.25
    nx, ny, nz = normals_from_height(hgt)
    col = chrome(nx, ny, nz, tint=(0.92, 0.92, 0.95), base=0.50)
    col = over(col, np.array([0.05, 0.05, 0.05], np.float32) * np.ones_like(col), slot * 0.85)
    sub[:] = over(sub, col, cover(rr - r))


def build_plate():
    W, H = PLATE_W, PLATE_H
    x, y = grid(W, H)
    height = np.zeros((H, W), np.float32)

    # Edge of the panel and the rack ears' seams.
    edge = np.minimum(np.minimum(x, W - x), np.minimum(y, H - y))
    height += bevel_height(edge, 7.0, 5.0)
    for sx in (EAR_W, W - EAR_W):
        height -= 2.2 * np.exp(-((x - sx) / 1.6) ** 2)

    # Recess of the preset display and of the valve window (a step down).
    dx0, dy0, dx1, dy1 = DISPLAY
    d_disp = rrect_sdf(x, y, (dx0 + dx1) / 2, (dy0 + dy1) / 2, (dx1 - dx0) / 2, (dy1 - dy0) / 2, 12.0)
    vx0, vy0, vx1, vy1 = VALVE_OPEN
    d_valve = rrect_sdf(x, y, (vx0 + vx1) / 2, (vy0 + vy1) / 2, (vx1 - vx0) / 2, (vy1 - vy0) / 2, 22.0)

    # Centre column: a recessed, darker panel that carries the valve window
    # and the mix knob.
    d_col = rrect_sdf(x, y, *CENTRE_PANEL)
    height -= 4.0 * smoothstep(-3.0, 3.0, -d_col)

    # Cooling louvres in the top right corner: pressed slots.
    d_vent = np.full((H, W), 1e3, np.float32)
    for i in range(VENT_COUNT):
        vx = VENT_X0 + i * VENT_PITCH
        d_vent = np.minimum(d_vent, rrect_sdf(x, y, vx, VENT_Y, 7.0, 40.0, 7.0))
    height -= 5.0 * smoothstep(-4.0, 2.0, -d_vent)

    # Albedo: enamel with a broad light fall-off from the upper left.
    fall = 1.06 - 0.12 * (0.55 * x / W + 0.45 * y / H)
    albedo = np.where((x < EAR_W) | (x > W - EAR_W), 1.0, 0.0)[..., None] * EAR + \
        np.where((x < EAR_W) | (x > W - EAR_W), 0.0, 1.0)[..., None] * ENAMEL
    albedo = albedo * fall[..., None]
    albedo = albedo * (1.0 - 0.22 * smoothstep(-2.0, 2.0, -d_col))[..., None]
    albedo = albedo * (1.0 - 0.85 * smoothstep(1.0, 5.0, -d_vent))[..., None]

    nx, ny, nz = normals_from_height(height)
    rgb = lit(nx, ny, nz, albedo)

    # Screws holding the centre panel.
    ccx, ccy, chw, chh, _ = CENTRE_PANEL
    for sx in (ccx - chw + 22.0, ccx + chw - 22.0):
        for sy in (ccy - chh + 22.0, ccy + chh - 22.0):
            draw_screw(rgb, sx, sy, 9.0, 0.9 if sx < ccx else -0.4)

    # Rack ear slots with their screws.
    for ex in (EAR_W / 2.0, W - EAR_W / 2.0):
        for ey in (112.0, H - 112.0):
            d = rrect_sdf(x, y, ex, ey, 20.0, 44.0, 20.0)
            inner = cover(d)
            # The slot's wall: lit on the lower right edge, shadowed on the upper left.
            rim = np.exp(-(d / 2.0) ** 2)
            gy = (y - ey) / 44.0
            gx = (x - ex) / 20.0
            toward_light = np.clip(gx * LIGHT[0] + gy * LIGHT[1], -1, 1)
            rgb = rgb * (1.0 - 0.25 * rim * toward_light)[..., None]
            hole = np.array([0.03, 0.03, 0.035], np.float32) + 0.05 * smoothstep(-40, 0, y - ey)[..., None]
            rgb = over(rgb, hole * np.ones_like(rgb), inner)
            draw_screw(rgb, ex, ey + (12.0 if ey < H / 2 else -12.0), 17.0, 0.35)

    # Preset display: a satin bezel around black glass.
    d_db = d_disp - 9.0
    bezel = cover(d_db) * (1.0 - cover(d_disp))
    tdb = np.clip(-d_db / 9.0, 0.0, 1.0)
    bx, by, bz = normals_from_height((5.0 * np.clip(np.sin(np.pi * tdb), 0.0, 1.0) ** 0.7).astype(np.float32))
    d_dsh = rrect_sdf(x - SHADOW_DIR[0] * 4.0, y - SHADOW_DIR[1] * 4.0, (dx0 + dx1) / 2, (dy0 + dy1) / 2,
                      (dx1 - dx0) / 2 + 9.0, (dy1 - dy0) / 2 + 9.0, 21.0)
    rgb = darken(rgb, 0.45 * (1.0 - smoothstep(-3.0, 7.0, d_dsh)))
    rgb = over(rgb, chrome(bx, by, bz, tint=(0.80, 0.81, 0.83), base=0.42), bezel)
    glass_t = (y - dy0) / (dy1 - dy0)
    glass = np.array([0.020, 0.022, 0.026], np.float32) + \
        (0.045 * (1.0 - glass_t) * smoothstep(0.0, 1.0, 1.0 - (x - dx0) / (dx1 - dx0) * 0.8))[..., None]
    # Glare: a faint diagonal band.
    band = np.exp(-((x - dx0) * 0.35 - (y - dy0) * 1.4 - 40.0) ** 2 / 900.0) * 0.035
    glass = glass + band[..., None]
    inner_shadow = 0.6 * np.exp(-np.clip(-d_disp, 0, None) / 5.0) * cover(d_disp)
    glass = darken(glass, inner_shadow)
    rgb = over(rgb, glass, cover(d_disp))

    # Valve window: a polished bezel around a dark opening (the valve strip
    # covers the opening; its frames are cut from here).
    d_vb = d_valve - 16.0
    ring = cover(d_vb) * (1.0 - cover(d_valve))
    t = np.clip(-d_vb / 16.0, 0.0, 1.0)          # 0 at the outer edge, 1 at the opening
    hv = 10.0 * np.clip(np.sin(np.pi * t), 0.0, 1.0) ** 0.7
    vnx, vny, vnz = normals_from_height(hv.astype(np.float32))
    d_vsh = rrect_sdf(x - SHADOW_DIR[0] * 6.0, y - SHADOW_DIR[1] * 6.0, (vx0 + vx1) / 2, (vy0 + vy1) / 2,
                      (vx1 - vx0) / 2 + 16.0, (vy1 - vy0) / 2 + 16.0, 38.0)
    rgb = darken(rgb, 0.5 * (1.0 - smoothstep(-4.0, 10.0, d_vsh)))
    rgb = over(rgb, chrome(vnx, vny, vnz, tint=(0.86, 0.86, 0.88)), ring)
    hole = np.array([0.018, 0.016, 0.016], np.float32) * np.ones_like(rgb)
    rgb = over(rgb, hole, cover(d_valve))

    return rgb


def plate_ink():
    ink = Ink(PLATE_W, PLATE_H)

    # Name.
    ink.text(196, 82, "QUENVARA", 64, path=FONT_BOLD, tracking=14, anchor="l")
    ink.rrect(664, 50, 712, 114, 8, 3.0)
    ink.text(688, 82, "2", 48, path=FONT_BOLD)
    ink.text(196, 142, "VALVE  PROCESSOR", 22, path=FONT_MEDIUM, tracking=9.5, anchor="l")
    ink.line(196, 120, 712, 120, 2.0)

    # Preset strip labels (below the buttons' pictures).
    ink.text(1553.5, 122, "PRESET", 19, tracking=3.5)
    ink.text(1692, 122, "SAVE", 17, tracking=2.0)
    ink.text(1764, 122, "DELETE", 17, tracking=2.0)

    # Drive.
    cx, cy, r = KNOB_GEOM["drive"]
    draw_scale(ink, cx, cy, r + 14, 10, 5, 22, 11, 4.0, 2.2,
               labels=[str(i) for i in range(11)], label_r=r + 58, label_size=24)
    ink.text(cx, cy + 196, "DRIVE", 36, tracking=8)

    # Output.
    cx, cy, r = KNOB_GEOM["output"]
    draw_scale(ink, cx, cy, r + 14, 10, 5, 22, 11, 4.0, 2.2,
               labels=[str(i) for i in range(11)], label_r=r + 58, label_size=24)
    ink.text(cx, cy + 206, "OUTPUT", 36, tracking=8)

    # Dry mix.
    cx, cy, r = KNOB_GEOM["drymix"]
    draw_scale(ink, cx, cy, r + 10, 10, 2, 14, 7, 3.0, 1.8)
    ux, uy = pointer_dir(-135)
    ink.text(cx + ux * (r + 36) - 6, cy + uy * (r + 36) + 16, "DRY", 19, tracking=2)
    ux, uy = pointer_dir(135)
    ink.text(cx + ux * (r + 36) + 6, cy + uy * (r + 36) + 16, "WET", 19, tracking=2)
    ink.text(cx, cy + 128, "DRY MIX", 26, tracking=6)

    # Small knobs.
    small = [("intrim", "INPUT ADJ", "-12", "+12"), ("outtrim", "OUTPUT ADJ", "-12", "+12"),
             ("hp", "HIGH PASS", "20", "2k"), ("lp", "LOW PASS", "2k", "20k")]
    for name, title, lo, hi in small:
        cx, cy, r = KNOB_GEOM[name]
        draw_scale(ink, cx, cy, r + 8, 4, 2, 10, 6, 2.6, 1.6)
        ux, uy = pointer_dir(-135)
        ink.text(cx + ux * (r + 22) - 7, cy + uy * (r + 22) + 13, lo, 19, path=FONT_MEDIUM)
        ux, uy = pointer_dir(135)
        ink.text(cx + ux * (r + 22) + 7, cy + uy * (r + 22) + 13, hi, 19, path=FONT_MEDIUM)
        ink.text(cx, cy + 86, title, 20, tracking=3.5)
        if name in ("intrim", "outtrim"):
            ink.text(cx, cy - r - 30, "0", 19, path=FONT_MEDIUM)

    # Overdrive toggle.
    sx = 222 + 199 / 2.0
    ink.text(sx, 452, "OVERDRIVE", 26, tracking=5)

    # Valve type buttons.
    ink.text(741, 978, "VALVE TYPE", 24, tracking=6)
    ink.line(560, 978, 634, 978, 2.0)
    ink.line(848, 978, 922, 978, 2.0)

    # Link.
    lx = 1584 + 75 / 2.0
    ink.text(lx, 196, "LINK", 20, tracking=4)
    ink.text(1584 - 6, 234, "OFF", 18, path=FONT_MEDIUM, anchor="r")
    ink.text(1659 + 6, 234, "ON", 18, path=FONT_MEDIUM, anchor="l")

    # Ultra and bypass lamp.
    ink.text(RIGHT_COLUMN_X, 392, "ULTRA", 24, tracking=6)
    ink.text(RIGHT_COLUMN_X, 770, "BYPASS", 24, tracking=6)

    return ink.mask()


def make_plate():
    rgb = build_plate()
    m = plate_ink()
    x, y = grid(PLATE_W, PLATE_H)
    fall = (1.03 - 0.08 * (0.55 * x / PLATE_W + 0.45 * y / PLATE_H))[..., None]
    rgb = over(rgb, INK * fall, m * 0.96)
    return np.clip(rgb, 0.0, 1.0)


# --------------------------------------------------------------------------
# Knobs
# --------------------------------------------------------------------------

def render_knob(bg, cx, cy, R, angle_deg, ridges):
    """Draws one knob over a copy of `bg` (the plate crop of the frame)."""
    small = R < 50.0
    # Small knobs get a smaller cap and a bolder pointer so the position
    # reads at a glance.
    cap_ratio = 0.40 if small else 0.50
    ptr_w = 0.060 if small else 0.030
    ptr_in = 0.47 if small else 0.56
    H, W = bg.shape[:2]
    x, y = grid(W, H)
    dx, dy = x - cx, y - cy
    r = np.hypot(dx, dy)
    phi = np.arctan2(dy, dx)
    rho = r / R
    out = bg.copy()

    # Drop shadow on the plate, soft, away from the light.
    off = 0.085 * R
    sd = np.hypot(dx - SHADOW_DIR[0] * off, dy - SHADOW_DIR[1] * off) / R
    out = darken(out, 0.62 * (1.0 - smoothstep(0.90, 1.22, sd)))
    out = darken(out, 0.35 * (1.0 - smoothstep(0.96, 1.04, np.hypot(dx - SHADOW_DIR[0] * 0.02 * R, dy - SHADOW_DIR[1] * 0.02 * R) / R)))

    ux, uy = pointer_dir(angle_deg)
    ptr_phi = math.atan2(uy, ux)
    rel = phi - ptr_phi                  # angle relative to the pointer

    # Skirt: a low flange with a rounded rim.
    skirt_h = bevel_height((1.0 - rho) * R, 0.09 * R, 0.08 * R)
    # Fine grooves on the flange, turning with the knob.
    skirt_h = skirt_h + 0.004 * R * np.cos(rel * ridges * 2) * smoothstep(0.82, 0.86, rho) * (1 - smoothstep(0.93, 0.97, rho))
    nx, ny, nz = normals_from_height(skirt_h.astype(np.float32))
    skirt = lit(nx, ny, nz, BAKELITE * 1.6, amb=0.35, kd=0.9, ks=0.55, shin=18)
    # Light occlusion near the body.
    skirt = darken(skirt, 0.55 * (1.0 - smoothstep(0.80, 0.90, rho)))
    # Pointer line on the flange.
    along = dx * ux + dy * uy
    perp = np.abs(-dx * uy + dy * ux)
    d_ptr = np.maximum(perp - ptr_w * R, np.maximum(0.74 * R - along, along - 0.975 * R))
    skirt = over(skirt, INK * (0.55 + 0.5 * np.clip(nx * LIGHT[0] + ny * LIGHT[1] + nz * LIGHT[2], 0, 1))[..., None], cover(d_ptr) * 0.95)
    out = over(out, skirt, cover(r - R))

    # Body: knurled cylinder with a rounded top edge.
    RB = 0.78 * R
    body_edge = RB * (1.0 + 0.010 * np.cos(rel * ridges))
    t = np.clip((body_edge - r) / (0.16 * R), 0.0, 1.0)
    body_h = 0.30 * R * np.sqrt(1.0 - (1.0 - t) ** 2)
    knurl = 0.030 * R * np.cos(rel * ridges) * (1.0 - smoothstep(0.55, 0.95, t))
    body_h = body_h + knurl
    # Concave dish in the middle of the top.
    body_h = body_h - 0.03 * R * (1.0 - smoothstep(0.0, 0.62, rho))
    nx, ny, nz = normals_from_height(body_h.astype(np.float32))
    body = lit(nx, ny, nz, BAKELITE, amb=0.30, kd=1.0, ks=0.85, shin=26)
    # Pointer line on the top.
    d_top = np.maximum(perp - ptr_w * R, np.maximum(ptr_in * R - along, along - 0.80 * R))
    body = over(body, INK * (0.55 + 0.5 * np.clip(nx * LIGHT[0] + ny * LIGHT[1] + nz * LIGHT[2], 0, 1))[..., None], cover(d_top) * 0.97)
    out = over(out, body, cover(r - body_edge))

    # Spun aluminium cap, static in the light (its pattern is round).
    RC = cap_ratio * R
    tc = np.clip((RC - r) / (0.06 * R), 0.0, 1.0)
    cap_h = 0.05 * R * np.sqrt(1.0 - (1.0 - tc) ** 2)
    nx, ny, nz = normals_from_height(cap_h.astype(np.float32))
    c = np.cos(phi - LIGHT_PHI)
    spun = 0.56 + 0.10 * c * c + 0.26 * np.abs(c) ** 14 - 0.05 * rho
    cap = lit(nx, ny, nz, ALU, amb=0.5, kd=0.65) * (spun / 0.66)[..., None]
    cap = darken(cap, 0.06 * (1 - smoothstep(0.0, 0.08, rho)))
    out = over(out, cap, cover(r - RC))
    return np.clip(out, 0.0, 1.0)


def make_knob_strip(plate, name):
    fname, fx, fy, fw, fh = KNOBS[name]
    pcx, pcy, R = KNOB_GEOM[name]
    bg = plate[fy:fy + fh, fx:fx + fw]
    ridges = 40 if R > 100 else (26 if R > 50 else 18)
    frames = [render_knob(bg, pcx - fx, pcy - fy, R, frame_angle(k), ridges) for k in range(FRAMES)]
    # The frame's border must be the plate's own pixels, so the knob sits
    # in the window without a seam.
    for f in frames:
        for edge_a, edge_b in ((f[0], bg[0]), (f[-1], bg[-1]), (f[:, 0], bg[:, 0]), (f[:, -1], bg[:, -1])):
            assert np.max(np.abs(to_u8(edge_a).astype(int) - to_u8(edge_b).astype(int))) <= 1, name
    return fname, np.concatenate(frames, axis=0)


# --------------------------------------------------------------------------
# Valve
# --------------------------------------------------------------------------

def glow_colour(g):
    """Heater colour for glow level 0..1: dull red to orange-yellow."""
    return np.array([1.0, 0.26 + 0.26 * g, 0.05 + 0.07 * g], np.float32)


def render_valve(bg, k):
    """Frame k of the valve: 0 is cold, 63 is fully glowing."""
    H, W = bg.shape[:2]
    g = k / (FRAMES - 1.0)
    glow = g ** 0.85
    x, y = grid(W, H)
    ox, oy = VALVE_OPEN[0] - VALVE[1], VALVE_OPEN[1] - VALVE[2]
    ow, oh = VALVE_OPEN[2] - VALVE_OPEN[0], VALVE_OPEN[3] - VALVE_OPEN[1]
    d_open = rrect_sdf(x, y, ox + ow / 2.0, oy + oh / 2.0, ow / 2.0, oh / 2.0, 22.0)
    inside = cover(d_open)
    cx = W / 2.0

    # Back of the window: dark, warmed by the glow.
    back = np.array([0.030, 0.028, 0.027], np.float32) * np.ones((H, W, 3), np.float32)
    back += (0.018 * smoothstep(oy + oh, oy, y))[..., None]
    gc = glow_colour(g)
    warm = np.exp(-(((x - cx) / 120.0) ** 2 + ((y - 300.0) / 170.0) ** 2))
    back += (0.30 * glow * warm)[..., None] * gc

    # Socket: a polished ring plate at the bottom.
    sock_y = oy + oh - 40.0
    d_sock = rrect_sdf(x, y, cx, sock_y, 92.0, 14.0, 12.0)
    ts = np.clip(-d_sock / 8.0, 0, 1)
    hs = 6.0 * np.sqrt(1 - (1 - ts) ** 2)
    nx, ny, nz = normals_from_height(hs.astype(np.float32))
    sock = chrome(nx, ny, nz, tint=(0.70, 0.70, 0.72), base=0.26)
    back = darken(back, 0.6 * (1 - smoothstep(-2, 10, d_sock - 6)) * (1 - cover(d_sock)))
    back = over(back, sock, cover(d_sock))

    # Base of the valve: black moulding with a rounded shoulder.
    base_top, base_bot = 322.0, sock_y - 8.0
    d_base = rrect_sdf(x, y, cx, (base_top + base_bot) / 2.0, 64.0, (base_bot - base_top) / 2.0, 10.0)
    tb = np.clip(-d_base / 14.0, 0, 1)
    hb = 12.0 * np.sqrt(1 - (1 - tb) ** 2)
    nx, ny, nz = normals_from_height(hb.astype(np.float32))
    base = lit(nx, ny, nz, np.array([0.06, 0.055, 0.05], np.float32), amb=0.35, kd=1.0, ks=0.5, shin=20)
    # Keyed ribs.
    base = darken(base, 0.25 * (np.cos((x - cx) / 64.0 * np.pi * 4.5) > 0.92) * (y > base_top + 16) * (y < base_bot - 6))
    back = over(back, base, cover(d_base))

    # Glass envelope: a tall capsule with a small exhaust tip.
    gy0, gy1, gr = oy + 34.0, 330.0, 74.0
    d_env = rrect_sdf(x, y, cx, (gy0 + gy1) / 2.0, gr, (gy1 - gy0) / 2.0, 60.0)
    d_tip = rrect_sdf(x, y, cx, gy0 - 6.0, 7.0, 12.0, 6.0)
    d_glass = np.minimum(d_env, d_tip)
    in_glass = cover(d_glass)
    u = np.clip((x - cx) / gr, -1.0, 1.0)

    # Internal structure (seen through the glass).
    inner = back.copy()
    # Getter: a mirrored, smoky deposit on the dome.
    dome = smoothstep(gy0 + 62.0, gy0 + 20.0, y) * in_glass
    flash = np.array([0.26, 0.27, 0.29], np.float32) * (0.45 + 0.8 * np.exp(-((u + 0.35) / 0.3) ** 2))[..., None]
    inner = over(inner, flash, dome * 0.8)
    # Getter ring on its wire above the top mica.
    d_ring = np.abs(np.hypot((x - cx) / 24.0, (y - (gy0 + 70.0)) / 5.0) - 1.0) * 5.0 - 1.6
    inner = over(inner, np.array([0.55, 0.55, 0.57], np.float32) * (0.6 + 0.4 * smoothstep(gy0 + 74.0, gy0 + 65.0, y))[..., None],
                 cover(d_ring) * 0.9)
    d_wire = segment_sdf(x, y, cx, gy0 + 75.0, cx, gy0 + 86.0, 1.0)
    inner = over(inner, np.array([0.45, 0.45, 0.47], np.float32) * np.ones_like(inner), cover(d_wire) * 0.8)
    # Mica spacers top and bottom.
    mica_col = np.array([0.62, 0.60, 0.55], np.float32)
    for my in (gy0 + 86.0, gy1 - 62.0):
        d_m = rrect_sdf(x, y, cx, my, 60.0, 4.5, 3.0)
        inner = over(inner, mica_col * (0.7 + 0.3 * (1 - np.abs(u)))[..., None] + (0.25 * glow * gc)[None, None, :], cover(d_m) * 0.85)
    # Two anode plates (dual triode), matte grey with folded edges.
    ptop, pbot = gy0 + 96.0, gy1 - 72.0
    for px in (cx - 27.0, cx + 27.0):
        d_p = rrect_sdf(x, y, px, (ptop + pbot) / 2.0, 22.0, (pbot - ptop) / 2.0, 3.0)
        lu = (x - px) / 22.0
        hp = 4.0 * np.cos(lu * np.pi * 0.5) + 1.2 * np.cos(lu * np.pi * 2.5)
        nx, ny, nz = normals_from_height(hp.astype(np.float32))
        plate_col = lit(nx, ny, nz, np.array([0.21, 0.21, 0.215], np.float32), amb=0.45, kd=0.8, ks=0.2, shin=10)
        # Folded edges of the anode: thin dark seams.
        plate_col = darken(plate_col, 0.45 * np.exp(-((np.abs(x - px) - 18.0) / 1.5) ** 2))
        plate_col = plate_col * (0.55 + 0.45 * smoothstep(0.0, 1.0, 1 - np.abs(u)))[..., None]
        # A little of the heater's light catches the plate's inner edges.
        plate_col += (0.20 * glow * np.exp(-((np.abs(x - cx) - 6.0) / 8.0) ** 2))[..., None] * gc
        inner = over(inner, plate_col, cover(d_p))
        # Glow visible through the slit in each plate.
        slit = np.exp(-((x - px) / 2.2) ** 2) * smoothstep(ptop + 10, ptop + 30, y) * smoothstep(pbot - 10, pbot - 30, y)
        inner += (0.95 * glow * slit)[..., None] * gc
    # Heater glow between and above/below the plates.
    core = np.exp(-(((x - cx) / 7.0) ** 2)) * smoothstep(ptop - 14, ptop + 8, y) * smoothstep(pbot + 14, pbot - 8, y)
    for hy in (ptop - 6.0, pbot + 6.0):
        core += 0.8 * np.exp(-(((x - cx) / 30.0) ** 2 + ((y - hy) / 5.0) ** 2))
    inner += (1.2 * glow * core)[..., None] * gc
    # Pins inside the glass at the bottom.
    for i in range(-3, 4):
        d_pin = segment_sdf(x, y, cx + i * 14.0, gy1 - 60.0, cx + i * 16.0, gy1 + 4.0, 1.3)
        inner = over(inner, np.array([0.45, 0.45, 0.47], np.float32) * np.ones_like(inner), cover(d_pin) * 0.8)

    # The glass itself: refraction darkens the edges, reflections on the left.
    edge_dark = smoothstep(0.55, 1.0, np.abs(u)) * 0.55
    glass = darken(inner, edge_dark * in_glass)
    hl = np.exp(-((u + 0.58) / 0.07) ** 2) * smoothstep(gy0 + 18, gy0 + 60, y) * smoothstep(gy1 + 4, gy1 - 40, y)
    hl2 = np.exp(-((u - 0.66) / 0.05) ** 2) * smoothstep(gy0 + 30, gy0 + 80, y) * smoothstep(gy1, gy1 - 60, y)
    glass += ((0.55 * hl + 0.16 * hl2) * in_glass)[..., None]
    rim = np.exp(-(d_glass / 1.6) ** 2)
    glass += (0.22 * rim)[..., None]
    # Warm reflection of the heater in the glass.
    glass += (0.10 * glow * np.exp(-((u - 0.35) / 0.15) ** 2) * in_glass)[..., None] * gc
    inside_img = over(back, glass, np.clip(in_glass + rim * 0.5, 0, 1))

    # Bloom around the glowing parts.
    bloom = np.exp(-(((x - cx) / 55.0) ** 2 + ((y - (ptop + pbot) / 2.0) / 120.0) ** 2))
    inside_img += (0.22 * glow * glow * bloom)[..., None] * gc

    # Inner shadow of the bezel.
    inside_img = darken(inside_img, 0.65 * np.exp(-np.clip(-d_open, 0, None) / 7.0))
    out = over(bg, np.clip(inside_img, 0, 1), inside)
    return np.clip(out, 0.0, 1.0)


def make_valve_strip(plate):
    fname, fx, fy, fw, fh = VALVE
    bg = plate[fy:fy + fh, fx:fx + fw]
    frames = [render_valve(bg, k) for k in range(FRAMES)]
    return fname, np.concatenate(frames, axis=0)


# --------------------------------------------------------------------------
# Switches and buttons (transparent pictures with their own shadows)
# --------------------------------------------------------------------------

class Layer:
    """RGBA canvas in premultiplied floats."""

    def __init__(self, w, h):
        self.w, self.h = w, h
        self.c = np.zeros((h, w, 3), np.float32)
        self.a = np.zeros((h, w), np.float32)

    def paint(self, rgb, alpha):
        alpha = np.clip(alpha, 0.0, 1.0)
        self.c = self.c * (1.0 - alpha)[..., None] + rgb * alpha[..., None]
        self.a = self.a * (1.0 - alpha) + alpha

    def shadow(self, alpha):
        self.paint(np.zeros((self.h, self.w, 3), np.float32), alpha)

    def rgba(self):
        a = np.clip(self.a, 0.0, 1.0)
        c = np.where(a[..., None] > 1e-6, self.c / np.maximum(a, 1e-6)[..., None], 0.0)
        return np.concatenate([np.clip(c, 0, 1), a[..., None]], axis=2)


def nut(layer, x, y, cx, cy, r):
    """Hexagonal chrome nut around a toggle bushing."""
    dx, dy = x - cx, y - cy
    ang = np.arctan2(dy, dx)
    rr = np.hypot(dx, dy)
    sector = np.mod(ang + np.pi / 6, np.pi / 3) - np.pi / 6
    dist_hex = rr * np.cos(sector) - r
    # Shadow.
    sd = np.hypot(dx - SHADOW_DIR[0] * r * 0.12, dy - SHADOW_DIR[1] * r * 0.12)
    layer.shadow(0.55 * (1 - smoothstep(r * 0.85, r * 1.25, sd)))
    t = np.clip(-dist_hex / (0.22 * r), 0, 1)
    h = 0.2 * r * np.sqrt(1 - (1 - t) ** 2)
    nx, ny, nz = normals_from_height(h.astype(np.float32))
    layer.paint(chrome(nx, ny, nz, tint=(0.90, 0.90, 0.92), base=0.52), cover(dist_hex))
    # Bushing: a threaded collar in the middle.
    rb = 0.62 * r
    tb = np.clip((rb - rr) / (0.3 * rb), 0, 1)
    hb = 0.25 * r * np.sqrt(1 - (1 - tb) ** 2) + 0.01 * r * np.cos(rr * 2.2)
    nx, ny, nz = normals_from_height(hb.astype(np.float32))
    layer.paint(chrome(nx, ny, nz, tint=(0.86, 0.86, 0.88), base=0.45), cover(rr - rb))


def lever(layer, x, y, cx, cy, ux, uy, length, w0, w1, tip_r):
    """Bat-handle lever from the bushing towards (ux, uy), seen from the front."""
    dx, dy = x - cx, y - cy
    along = dx * ux + dy * uy
    perp = -dx * uy + dy * ux
    t = np.clip(along / length, 0.0, 1.0)
    half = w0 + (w1 - w0) * t
    d_shaft = np.maximum(np.abs(perp) - half, np.maximum(-along, along - length))
    tx, ty = cx + ux * length, cy + uy * length
    d_tip = np.hypot(x - tx, y - ty) - tip_r
    d = np.minimum(d_shaft, d_tip)
    # Shadow of the lever on the panel, thrown away from the light.
    so = 0.25 * length
    sdx, sdy = x - SHADOW_DIR[0] * so * t - cx, y - SHADOW_DIR[1] * so * t - cy
    s_along = sdx * ux + sdy * uy
    s_perp = -sdx * uy + sdy * ux
    st = np.clip(s_along / length, 0, 1)
    s_half = w0 + (w1 - w0) * st
    ds = np.minimum(np.maximum(np.abs(s_perp) - s_half, np.maximum(-s_along, s_along - length)),
                    np.hypot(x - tx - SHADOW_DIR[0] * so, y - ty - SHADOW_DIR[1] * so) - tip_r)
    layer.shadow(0.5 * (1 - smoothstep(-4.0, 8.0, ds)))
    # Polished round shaft: a bright reflection on the lit side of the axis,
    # dark towards the edges; the ball end is a small chrome sphere.
    # Signed position across the shaft, -1 on the side facing the light.
    side = np.sign(-uy * LIGHT[0] + ux * LIGHT[1]) or 1.0
    qs = np.clip(perp / np.maximum(half, 1e-3), -1, 1) * side
    shaft = 0.30 + 0.75 * np.exp(-((qs + 0.38) / 0.22) ** 2) + 0.18 * np.exp(-((qs - 0.55) / 0.18) ** 2) \
        - 0.22 * qs ** 2 - 0.12 * t
    qx, qy = (x - tx) / tip_r, (y - ty) / tip_r
    qq = np.clip(qx * qx + qy * qy, 0, 1)
    bz = np.sqrt(1 - qq)
    ball_h = tip_r * bz
    bnx, bny, bnz = normals_from_height(ball_h.astype(np.float32))
    ball = chrome(bnx, bny, bnz, tint=(1, 1, 1), base=0.55)[..., 0]
    ball = ball + 0.8 * np.exp(-(((qx + 0.35) ** 2 + (qy + 0.4) ** 2) / 0.05))
    v = np.where(d_tip < d_shaft + 1.0, ball, shaft)
    col = np.clip(v, 0.04, 1.0)[..., None] * np.array([0.93, 0.93, 0.95], np.float32)
    layer.paint(col, cover(d))


def make_toggle(fw, fh, horizontal, scale=1.0):
    """Two frames of a bat toggle: upper frame ON, lower frame OFF."""
    frames = []
    for on in (True, False):
        L = Layer(fw, fh)
        x, y = grid(fw, fh)
        cx, cy = fw / 2.0, fh / 2.0
        if horizontal:
            nut(L, x, y, cx, cy, 20.0 * scale)
            ux, uy = (1.0, 0.0) if on else (-1.0, 0.0)
            lever(L, x, y, cx, cy, ux, uy, 26.0 * scale, 5.5 * scale, 4.0 * scale, 8.5 * scale)
        else:
            # Black legend plate behind the nut, printed ON at the top and OFF
            # at the bottom.
            hw, hh = 60.0, 172.0
            d_plate = rrect_sdf(x, y, cx, cy, hw, hh, 20.0)
            L.shadow(0.5 * (1 - smoothstep(-2.0, 10.0, rrect_sdf(x - SHADOW_DIR[0] * 6, y - SHADOW_DIR[1] * 6, cx, cy, hw, hh, 20.0))))
            tp = np.clip(-d_plate / 7.0, 0, 1)
            hp = 5.0 * np.sqrt(1 - (1 - tp) ** 2)
            nx, ny, nz = normals_from_height(hp.astype(np.float32))
            L.paint(lit(nx, ny, nz, np.array([0.075, 0.075, 0.08], np.float32), amb=0.35, kd=1.0, ks=0.45, shin=22), cover(d_plate))
            ink = Ink(fw, fh)
            ink.text(cx, cy - 146.0, "ON", 24, tracking=3)
            ink.text(cx, cy + 146.0, "OFF", 24, tracking=3)
            L.paint(INK * np.ones((fh, fw, 3), np.float32), ink.mask() * 0.95)
            nut(L, x, y, cx, cy, 38.0)
            ux, uy = (0.0, -1.0) if on else (0.0, 1.0)
            lever(L, x, y, cx, cy, ux, uy, 100.0, 9.5, 6.5, 15.0)
        frames.append(L.rgba())
    return np.concatenate(frames, axis=0)


def jewel_lamp(fw, fh, cx, cy, on, colour, r_bezel, r_lens, facets=True, halo=True):
    L = Layer(fw, fh)
    x, y = grid(fw, fh)
    dx, dy = x - cx, y - cy
    rr = np.hypot(dx, dy)
    phi = np.arctan2(dy, dx)
    colour = np.array(colour, np.float32)
    if on and halo:
        L.paint(colour * np.ones((fh, fw, 3), np.float32),
                0.45 * np.exp(-((np.clip(rr - r_bezel * 0.9, 0, None)) / (0.28 * r_bezel)) ** 2) *
                (1 - smoothstep(min(fw, fh) * 0.40, min(fw, fh) * 0.49, rr)))
    sd = np.hypot(dx - SHADOW_DIR[0] * 0.10 * r_bezel, dy - SHADOW_DIR[1] * 0.10 * r_bezel)
    L.shadow((0.25 if on else 0.55) * (1 - smoothstep(r_bezel * 0.9, r_bezel * 1.22, sd)))
    # Knurled bezel ring.
    tb = np.clip((r_bezel - rr) / (r_bezel - r_lens), 0, 1)
    hb = 0.22 * r_bezel * np.clip(np.sin(np.pi * tb), 0.0, 1.0) ** 0.6 + 0.012 * r_bezel * np.cos(phi * 48) * (tb > 0.1) * (tb < 0.5)
    nx, ny, nz = normals_from_height(hb.astype(np.float32))
    L.paint(chrome(nx, ny, nz, tint=(0.90, 0.90, 0.92), base=0.48), cover(rr - r_bezel))
    # Lens: a faceted dome.
    rho = np.clip(rr / r_lens, 0, 1)
    hl = 0.45 * r_lens * np.sqrt(np.clip(1 - rho ** 2, 0, 1))
    if facets:
        fa = np.mod(phi + np.pi / 12, np.pi / 6) - np.pi / 12
        hl = hl + 0.05 * r_lens * np.cos(fa * 6) * smoothstep(0.25, 0.5, rho)
    nx, ny, nz = normals_from_height(hl.astype(np.float32))
    if on:
        core = 1.0 - 0.55 * rho ** 2
        lens = colour * core[..., None] + (0.55 * np.exp(-(rho / 0.35) ** 2))[..., None] * np.array([1.0, 0.9, 0.75], np.float32)
        lens = lens + lit(nx, ny, nz, np.zeros(3, np.float32), ks=0.5, shin=40)
    else:
        deep = colour * 0.16
        lens = lit(nx, ny, nz, deep, amb=0.4, kd=0.9, ks=0.9, shin=40)
        lens = lens + (0.10 * smoothstep(0.55, 1.0, rho))[..., None] * colour  # light caught in the rim
    L.paint(np.clip(lens, 0, 1.5), cover(rr - r_lens))
    return L.rgba()


def make_power():
    fw, fh = 192, 195
    cx, cy = RIGHT_COLUMN_X - 2105, fh / 2.0
    frames = [jewel_lamp(fw, fh, cx, cy, on, (1.0, 0.16, 0.08), 62.0, 44.0) for on in (True, False)]
    return np.concatenate(frames, axis=0)


def make_ultra():
    fw, fh = 145, 141
    cx, cy = RIGHT_COLUMN_X - 2116, fh / 2.0
    frames = []
    for on in (True, False):
        L = Layer(fw, fh)
        x, y = grid(fw, fh)
        dx, dy = x - cx, y - cy
        rr = np.hypot(dx, dy)
        Rb, Rc = 50.0, 36.0
        if on:
            L.paint(AMBER * np.ones((fh, fw, 3), np.float32),
                    0.40 * np.exp(-((np.clip(rr - Rb * 0.9, 0, None)) / 14.0) ** 2) * (1 - smoothstep(62, 70, rr)))
        sd = np.hypot(dx - SHADOW_DIR[0] * 5, dy - SHADOW_DIR[1] * 5)
        L.shadow(0.5 * (1 - smoothstep(Rb * 0.92, Rb * 1.2, sd)))
        tb = np.clip((Rb - rr) / (Rb - Rc), 0, 1)
        hb = 9.0 * np.clip(np.sin(np.pi * tb), 0.0, 1.0) ** 0.6
        nx, ny, nz = normals_from_height(hb.astype(np.float32))
        L.paint(chrome(nx, ny, nz, tint=(0.90, 0.90, 0.92), base=0.48), cover(rr - Rb))
        # Gap and cap: pressed in when on.
        L.paint(np.zeros((fh, fw, 3), np.float32), cover(rr - Rc - 2.0) * 0.9)
        press = 1.0 if on else 0.0
        rho = np.clip(rr / Rc, 0, 1)
        hc = (8.0 - 3.0 * press) * np.sqrt(np.clip(1 - rho ** 6, 0, 1)) - 2.5 * (1 - smoothstep(0.0, 0.75, rho))
        nx, ny, nz = normals_from_height(hc.astype(np.float32))
        if on:
            lens = AMBER * (1.0 - 0.35 * rho ** 2)[..., None] + (0.35 * np.exp(-(rho / 0.4) ** 2))[..., None] * np.array([1, 0.95, 0.8], np.float32)
            lens = lens + lit(nx, ny, nz, np.zeros(3, np.float32), ks=0.35, shin=30)
        else:
            lens = lit(nx, ny, nz, np.array([0.30, 0.20, 0.10], np.float32), amb=0.4, kd=0.9, ks=0.7, shin=30)
        L.paint(np.clip(lens, 0, 1.4), cover(rr - Rc))
        frames.append(L.rgba())
    return np.concatenate(frames, axis=0)


def key_cap(fw, fh, cx, cy, hw, hh, on, label, label_size):
    """Square valve-type key with an engraved, backlit legend."""
    L = Layer(fw, fh)
    x, y = grid(fw, fh)
    press = 2.0 if on else 0.0
    if on:
        d_glow = rrect_sdf(x, y, cx, cy, hw + 4.0, hh + 4.0, 15.0)
        edge = min(cx, fw - cx, cy, fh - cy)
        L.paint(AMBER * np.ones((fh, fw, 3), np.float32),
                0.35 * np.exp(-np.clip(d_glow, 0, None) / 6.0) * (1 - smoothstep(edge - 14.0, edge - 3.0, np.maximum(np.abs(x - cx), np.abs(y - cy)))))
    so = 3.0 if on else 7.0
    L.shadow(0.55 * (1 - smoothstep(-3.0, 9.0, rrect_sdf(x - SHADOW_DIR[0] * so, y - SHADOW_DIR[1] * so, cx, cy, hw, hh, 12.0))))
    # Chrome collar.
    d_col = rrect_sdf(x, y, cx, cy, hw + 5.0, hh + 5.0, 15.0)
    tcol = np.clip(-d_col / 5.0, 0, 1)
    nx, ny, nz = normals_from_height((4.0 * np.clip(np.sin(np.pi * tcol), 0.0, 1.0) ** 0.7).astype(np.float32))
    L.paint(chrome(nx, ny, nz, tint=(0.88, 0.88, 0.90), base=0.45), cover(d_col))
    L.paint(np.zeros((fh, fw, 3), np.float32), cover(d_col + 4.0) * 0.9)
    # Cap.
    cy2 = cy + press * 0.5
    d_cap = rrect_sdf(x, y, cx, cy2, hw - 1.0, hh - 1.0, 11.0)
    t = np.clip(-d_cap / 9.0, 0, 1)
    hcap = 8.0 * np.sqrt(1 - (1 - t) ** 2) - 1.5 * (1 - smoothstep(0.0, 1.0, np.hypot((x - cx) / hw, (y - cy2) / hh)))
    nx, ny, nz = normals_from_height(hcap.astype(np.float32))
    if on:
        glowc = AMBER * 0.95
        cap = lit(nx, ny, nz, glowc * 0.78, amb=0.55, kd=0.6, ks=0.3, shin=24) + (0.12 * (1 - t))[..., None] * AMBER
    else:
        cap = lit(nx, ny, nz, np.array([0.12, 0.115, 0.11], np.float32), amb=0.35, kd=1.0, ks=0.55, shin=22)
    L.paint(np.clip(cap, 0, 1.2), cover(d_cap))
    # Legend.
    ink = Ink(fw, fh)
    ink.text(cx, cy2, label, label_size, path=FONT_BOLD, tracking=1)
    m = ink.mask()
    if on:
        L.paint(np.ones((fh, fw, 3), np.float32) * np.array([0.22, 0.11, 0.02], np.float32), m * 0.95)
    else:
        L.paint(INK * np.ones((fh, fw, 3), np.float32), m * 0.92)
    return L.rgba()


def make_type_button(name, label):
    fname, _, _, _, _, fw, fh = SWITCHES[name]
    cx, cy = fw / 2.0, fh / 2.0 - 4.0
    off = key_cap(fw, fh, cx, cy, 44.0, 44.0, False, label, 40)
    on = key_cap(fw, fh, cx, cy, 44.0, 44.0, True, label, 40)
    # Machine toggles: upper frame off, lower frame on.
    return np.concatenate([off, on], axis=0)


def preset_key(icon, pressed):
    fw = fh = 60
    L = Layer(fw, fh)
    x, y = grid(fw, fh)
    cx, cy = 28.5, 28.5 + (1.0 if pressed else 0.0)
    hw = hh = 19.5
    so = 1.5 if pressed else 3.5
    L.shadow(0.6 * (1 - smoothstep(-2.0, 5.0, rrect_sdf(x - SHADOW_DIR[0] * so, y - SHADOW_DIR[1] * so, cx, cy, hw, hh, 6.0))))
    d = rrect_sdf(x, y, cx, cy, hw, hh, 6.0)
    t = np.clip(-d / 4.0, 0, 1)
    # Pressed, the key sits low in its opening: a shallow, slightly dished top.
    h = (1.5 if pressed else 4.0) * np.sqrt(1 - (1 - t) ** 2)
    if pressed:
        h = h - 1.2 * (1 - smoothstep(0.0, 1.0, np.hypot((x - cx) / hw, (y - cy) / hh)))
    nx, ny, nz = normals_from_height(h.astype(np.float32))
    base = np.array([0.10, 0.10, 0.105], np.float32) if not pressed else np.array([0.06, 0.06, 0.065], np.float32)
    L.paint(lit(nx, ny, nz, base, amb=0.35, kd=1.0, ks=0.5, shin=20), cover(d))
    # Icon.
    polys = []
    if icon == "prev":
        polys = [[(cx + 6, cy - 8), (cx + 6, cy + 8), (cx - 7, cy)]]
    elif icon == "next":
        polys = [[(cx - 6, cy - 8), (cx - 6, cy + 8), (cx + 7, cy)]]
    elif icon == "save":
        # Arrow down into a tray.
        polys = [[(cx - 2, cy - 10), (cx + 2, cy - 10), (cx + 2, cy - 1), (cx + 6, cy - 1), (cx, cy + 5), (cx - 6, cy - 1), (cx - 2, cy - 1)],
                 [(cx - 9, cy + 3), (cx - 7, cy + 3), (cx - 7, cy + 7), (cx + 7, cy + 7), (cx + 7, cy + 3), (cx + 9, cy + 3), (cx + 9, cy + 9), (cx - 9, cy + 9)]]
    elif icon == "delete":
        a = 7.5
        w = 1.6
        polys = [[(cx - a - w, cy - a + w), (cx - a + w, cy - a - w), (cx + a + w, cy + a - w), (cx + a - w, cy + a + w)],
                 [(cx + a - w, cy - a - w), (cx + a + w, cy - a + w), (cx - a + w, cy + a + w), (cx - a - w, cy + a - w)]]
    m = poly_mask(fw, fh, polys)
    # The legend lights up while the key is held.
    L.paint((AMBER * 1.05 if pressed else INK) * np.ones((fh, fw, 3), np.float32), m)
    return L.rgba()


def make_preset_button(icon):
    # Upper frame at rest, lower frame pressed.
    return np.concatenate([preset_key(icon, False), preset_key(icon, True)], axis=0)


# --------------------------------------------------------------------------
# Contact sheet
# --------------------------------------------------------------------------

def composite(plate, knob_strips, valve_strip, switch_imgs, preset_imgs, knob_frames, valve_frame,
              switch_state, pressed=None):
    img = Image.fromarray(to_u8(plate), "RGB").convert("RGBA")
    for name, (fname, fx, fy, fw, fh) in KNOBS.items():
        k = knob_frames[name]
        fr = knob_strips[name][k * fh:(k + 1) * fh]
        img.paste(Image.fromarray(to_u8(fr), "RGB"), (fx, fy))
    fname, fx, fy, fw, fh = VALVE
    fr = valve_strip[valve_frame * fh:(valve_frame + 1) * fh]
    img.paste(Image.fromarray(to_u8(fr), "RGB"), (fx, fy))
    for name, (fname, x, y, w, h, fw, fh) in SWITCHES.items():
        arr = switch_imgs[name]
        on = switch_state[name]
        upper = on if not name.startswith("type") else not on
        fr = arr[:fh] if upper else arr[fh:2 * fh]
        im = Image.fromarray(to_u8(fr), "RGBA")
        if (w, h) != (fw, fh):
            im = im.resize((w, h), Image.LANCZOS)
        img.alpha_composite(im, (x, y))
    for name, (fname, x, y) in PRESET_BUTTONS.items():
        arr = preset_imgs[name]
        fr = arr[60:120] if pressed == name else arr[:60]
        im = Image.fromarray(to_u8(fr), "RGBA").resize((70, 70), Image.LANCZOS)
        img.alpha_composite(im, (x, y))
    # The preset box draws its text over the plate (white, 50 units high).
    d = ImageDraw.Draw(img)
    f = ImageFont.truetype(FONT_MEDIUM, 50)
    bx, by, bw, bh = PRESET_BOX
    d.text((bx + 6, by + bh / 2), "Default", font=f, fill=(255, 255, 255, 255), anchor="lm")
    ax, ay = bx + bw - 30 + 10, by + bh / 2
    d.line([(ax - 7, ay - 4), (ax, ay + 4), (ax + 7, ay - 4)], fill=(255, 255, 255, 230), width=2)
    return img.convert("RGB")


def contact_sheet(out_dir, plate, knob_strips, valve_strip, switch_imgs, preset_imgs):
    os.makedirs(out_dir, exist_ok=True)
    defaults = {"overdrive": True, "typeT": True, "typeP1": False, "typeP2": False,
                "link": True, "ultra": False, "power": False}
    other = {"overdrive": False, "typeT": False, "typeP1": False, "typeP2": True,
             "link": False, "ultra": True, "power": True}
    other_frames = {"drive": 63, "output": 0, "intrim": 0, "outtrim": 63, "drymix": 20, "lp": 31, "hp": 40}
    a = composite(plate, knob_strips, valve_strip, switch_imgs, preset_imgs, DEFAULT_FRAMES, 0, defaults)
    b = composite(plate, knob_strips, valve_strip, switch_imgs, preset_imgs, other_frames, 48, other, pressed="save")
    a.save(os.path.join(out_dir, "window_defaults.png"))
    b.save(os.path.join(out_dir, "window_other.png"))

    # Frames 0 / 31 / 63 of every strip, side by side, and both frames of
    # every two-frame picture.
    tiles = []
    for name, (fname, fx, fy, fw, fh) in KNOBS.items():
        tiles.append([knob_strips[name][k * fh:(k + 1) * fh] for k in (0, 31, 63)])
    fname, fx, fy, fw, fh = VALVE
    tiles.append([valve_strip[k * fh:(k + 1) * fh] for k in (0, 31, 63)])
    pad = 12
    rows = [tiles[:4], tiles[4:]]
    row_imgs = []
    for row in rows:
        hmax = max(t[0].shape[0] for t in row)
        wsum = sum(t[0].shape[1] * 3 + pad * 3 for t in row) + pad
        canvas = Image.new("RGB", (wsum, hmax + 2 * pad), (40, 40, 40))
        xx = pad
        for t in row:
            for fr in t:
                canvas.paste(Image.fromarray(to_u8(fr), "RGB"), (xx, pad))
                xx += fr.shape[1] + pad // 4
            xx += pad * 2
        row_imgs.append(canvas)
    sw = [switch_imgs[n] for n in SWITCHES] + [preset_imgs[n] for n in PRESET_BUTTONS]
    hmax = max(s.shape[0] for s in sw)
    wsum = sum(s.shape[1] + pad for s in sw) + pad
    canvas = Image.new("RGBA", (wsum, hmax + 2 * pad), (70, 80, 86, 255))
    xx = pad
    for s in sw:
        canvas.alpha_composite(Image.fromarray(to_u8(s), "RGBA"), (xx, pad))
        xx += s.shape[1] + pad
    row_imgs.append(canvas.convert("RGB"))
    total_w = max(PLATE_W, max(r.width for r in row_imgs))
    total_h = 2 * PLATE_H + sum(r.height for r in row_imgs) + 3 * pad
    sheet = Image.new("RGB", (total_w, total_h), (30, 30, 30))
    yy = 0
    for im in [a, b] + row_imgs:
        sheet.paste(im, (0, yy))
        yy += im.height + pad
    sheet.save(os.path.join(out_dir, "contact_sheet.png"))

    # Every frame of the drive knob and of the valve, at half size, in order:
    # the pointer must advance evenly and the glow rise smoothly.
    for name, strip, fh in (("drive", knob_strips["drive"], KNOBS["drive"][4]), ("valve", valve_strip, VALVE[4])):
        fw = strip.shape[1]
        tw, th = fw // 2, fh // 2
        tiles_img = Image.new("RGB", (tw * 8, th * 8))
        for k in range(FRAMES):
            fr = Image.fromarray(to_u8(strip[k * fh:(k + 1) * fh]), "RGB").resize((tw, th), Image.LANCZOS)
            tiles_img.paste(fr, ((k % 8) * tw, (k // 8) * th))
        tiles_img.save(os.path.join(out_dir, "all_frames_%s.png" % name))


# --------------------------------------------------------------------------

def main():
    here = os.path.dirname(os.path.abspath(__file__))
    root = os.path.normpath(os.path.join(here, "..", ".."))
    ap = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    ap.add_argument("--resources", default=os.path.join(root, "resources"))
    ap.add_argument("--preview", default="/tmp/quenvara2-art")
    ap.add_argument("--no-preview", action="store_true")
    args = ap.parse_args()
    res = args.resources
    os.makedirs(res, exist_ok=True)
    t0 = time.time()

    # Font: copied from the Debian package, with its licence.
    shutil.copyfile(FONT_MEDIUM, os.path.join(res, "basic_sans_serif_7.ttf"))
    with open(os.path.join(res, "basic_sans_serif_7.LICENSE.txt"), "w", encoding="utf-8") as out:
        out.write("basic_sans_serif_7.ttf is Clear Sans Medium (Debian package fonts-clear-sans),\n"
                  "Copyright 2013 Intel, licensed under the Apache License, Version 2.0.\n\n")
        for p in FONT_LICENCE_FILES:
            with open(p, encoding="utf-8") as f:
                out.write(f.read())
            out.write("\n")

    plate = make_plate()
    save_png(os.path.join(res, "Base_IMAGE.png"), plate)

    knob_strips = {}
    for name in KNOBS:
        fname, strip = make_knob_strip(plate, name)
        knob_strips[name] = strip
        _, fx, fy, fw, fh = KNOBS[name]
        mode = save_strip(os.path.join(res, fname), strip, plate[fy:fy + fh, fx:fx + fw], fh)
        print("  %-26s %s" % (fname, mode))

    fname, valve_strip = make_valve_strip(plate)
    _, fx, fy, fw, fh = VALVE
    mode = save_strip(os.path.join(res, fname), valve_strip, plate[fy:fy + fh, fx:fx + fw], fh)
    print("  %-26s %s" % (fname, mode))

    switch_imgs = {
        "typeT": make_type_button("typeT", "T"),
        "typeP1": make_type_button("typeP1", "P1"),
        "typeP2": make_type_button("typeP2", "P2"),
        "overdrive": make_toggle(199, 399, horizontal=False),
        "link": make_toggle(150, 96, horizontal=True, scale=1.5),
        "ultra": make_ultra(),
        "power": make_power(),
    }
    for name, arr in switch_imgs.items():
        fname, _, _, _, _, fw, fh = SWITCHES[name]
        assert arr.shape[:2] == (2 * fh, fw), (name, arr.shape)
        save_png(os.path.join(res, fname), arr)

    preset_imgs = {n: make_preset_button(n) for n in PRESET_BUTTONS}
    for name, arr in preset_imgs.items():
        save_png(os.path.join(res, PRESET_BUTTONS[name][0]), arr)

    if not args.no_preview:
        contact_sheet(args.preview, plate, knob_strips, valve_strip, switch_imgs, preset_imgs)
    print("artwork written to %s in %.1f s" % (res, time.time() - t0))


if __name__ == "__main__":
    sys.exit(main())
