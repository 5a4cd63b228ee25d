#!/usr/bin/env python3
"""A corpus for the folder-indexing benchmark: N files, a third each PDF, DOCX and plain text, of ordinary
prose with a few paragraphs each. Usage: make-index-corpus.py <folder> <count>"""
import os
import random
import sys

from docx import Document
from reportlab.lib.pagesizes import A4
from reportlab.pdfgen import canvas

WORDS = ("invoice budget report meeting project quarter revenue customer contract delivery schedule review "
         "policy office travel expense supplier payment account balance forecast team planning summary note "
         "analysis market product service support request order shipment warehouse inventory").split()


def paragraph(rng, n):
    return " ".join(rng.choice(WORDS) for _ in range(n)).capitalize() + "."


def main():
    out, count = sys.argv[1], int(sys.argv[2])
    os.makedirs(out, exist_ok=True)
    rng = random.Random(20)
    for i in range(count):
        paras = [paragraph(rng, rng.randint(40, 120)) for _ in range(rng.randint(3, 8))]
        kind = i % 3
        if kind == 0:
            with open(os.path.join(out, f"note{i:04d}.txt"), "w") as f:
                f.write("\n\n".join(paras))
        elif kind == 1:
            d = Document()
            for p in paras:
                d.add_paragraph(p)
            d.save(os.path.join(out, f"memo{i:04d}.docx"))
        else:
            c = canvas.Canvas(os.path.join(out, f"scan{i:04d}.pdf"), pagesize=A4)
            y = 800
            for p in paras:
                for k in range(0, len(p), 90):
                    c.drawString(40, y, p[k:k + 90])
                    y -= 14
                    if y < 40:
                        c.showPage()
                        y = 800
            c.save()


if __name__ == "__main__":
    main()
