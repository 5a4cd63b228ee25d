#!/usr/bin/env python3
"""A corpus for the folder-indexing benchmark: N files, a third each PDF, DOCX and plain text, of ordinary
prose with a few paragraphs each. Usage: make-index-corpus.py <folder> <count> [mixed]

"mixed": a folder as users have them instead, in a few sub-folders: one file in 27 a PDF, from a few
pages to a few thousand (a handful of very long ones among them), and the rest text, Markdown, CSV, JSON,
code and DOCX files of a few to a hundred KB."""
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


def write_pdf(path, rng, pages):
    c = canvas.Canvas(path, pagesize=A4)
    for _ in range(pages):
        y = 800
        while y >= 40:
            c.drawString(40, y, paragraph(rng, 14)[:90])
            y -= 14
        c.showPage()
    c.save()


def mixed(out, count, rng):
    pdfs = max(1, count * 60 // 1600)
    # Pages of each PDF: mostly tens to hundreds, one in twelve a few thousand.
    for i in range(pdfs):
        pages = rng.randint(1500, 3000) if i % 12 == 5 else rng.randint(5, 1200)
        if count < 100:
            pages = max(1, pages // 50)
        folder = os.path.join(out, f"reports-{i % 4}")
        os.makedirs(folder, exist_ok=True)
        write_pdf(os.path.join(folder, f"report{i:04d}.pdf"), rng, pages)
    kinds = ("txt", "md", "csv", "json", "py", "cpp", "yaml", "docx")
    for i in range(count - pdfs):
        kind = kinds[i % len(kinds)]
        folder = os.path.join(out, f"{kind}-{i % 5}")
        os.makedirs(folder, exist_ok=True)
        paras = [paragraph(rng, rng.randint(40, 160)) for _ in range(rng.randint(2, 50))]
        path = os.path.join(folder, f"file{i:05d}.{kind}")
        if kind == "docx":
            d = Document()
            for p in paras:
                d.add_paragraph(p)
            d.save(path)
            continue
        if kind == "csv":
            body = "\n".join(",".join(p.split()[:8]) for p in paras)
        elif kind == "json":
            body = "[" + ",".join('{"id": %d, "text": "%s"}' % (k, p) for k, p in enumerate(paras)) + "]"
        elif kind in ("py", "cpp"):
            body = "\n".join(("# " if kind == "py" else "// ") + p for p in paras)
        else:
            body = "\n\n".join(paras)
        with open(path, "w") as f:
            f.write(body)


def main():
    out, count = sys.argv[1], int(sys.argv[2])
    os.makedirs(out, exist_ok=True)
    rng = random.Random(20)
    if len(sys.argv) > 3 and sys.argv[3] == "mixed":
        mixed(out, count, rng)
        return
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
