#!/usr/bin/env python3
"""Writes the document fixtures of the text-extraction tests and benchmark into one folder:
real PDF, DOCX, XLSX and XLS files made with python3-reportlab, python3-docx, python3-openpyxl and
python3-xlwt, plus small hand-made variants that show a fault (a broken page object, zip bombs).

usage: make-document-fixtures.py OUT_DIR
"""
import datetime
import io
import os
import re
import struct
import sys
import zipfile
import zlib

import docx
import openpyxl
import xlwt
from docx.oxml import OxmlElement
from docx.oxml.ns import qn
from reportlab.lib.pagesizes import A4
from reportlab.lib.utils import ImageReader
from reportlab.pdfgen import canvas

OUT = sys.argv[1]


def path(name):
    return os.path.join(OUT, name)


def tiny_png(width=16, height=16):
    """A small grey PNG, made by hand (no image library needed)."""
    raw = b"".join(b"\x00" + bytes([0x80, 0x80, 0x80]) * width for _ in range(height))

    def chunk(kind, data):
        return struct.pack(">I", len(data)) + kind + data + struct.pack(">I", zlib.crc32(kind + data) & 0xFFFFFFFF)

    return (b"\x89PNG\r\n\x1a\n" + chunk(b"IHDR", struct.pack(">IIBBBBB", width, height, 8, 2, 0, 0, 0))
            + chunk(b"IDAT", zlib.compress(raw)) + chunk(b"IEND", b""))


# ---------------------------------------------------------------- DOCX

def docx_paragraphs():
    d = docx.Document()
    d.add_paragraph("One")
    d.add_paragraph("Two")
    d.save(path("paragraphs.docx"))


def docx_table():
    d = docx.Document()
    t = d.add_table(rows=2, cols=2)
    for r, row in enumerate([["a", "b"], ["c", "d"]]):
        for c, text in enumerate(row):
            t.cell(r, c).text = text
    d.save(path("table.docx"))


def docx_hyperlink_and_header():
    """Body text around a hyperlink and a tracked insertion; a header with its own text."""
    d = docx.Document()
    d.sections[0].header.paragraphs[0].text = "Header words"
    p = d.add_paragraph()
    p.add_run("Visible ")
    link = OxmlElement("w:hyperlink")
    link.set(qn("r:id"), d.part.relate_to("https://example.invalid/", docx.opc.constants.RELATIONSHIP_TYPE.HYPERLINK,
                                          is_external=True))
    run = OxmlElement("w:r")
    text = OxmlElement("w:t")
    text.text = "linked words"
    run.append(text)
    link.append(run)
    p._p.append(link)
    ins = OxmlElement("w:ins")
    ins.set(qn("w:id"), "1")
    ins.set(qn("w:author"), "someone")
    run = OxmlElement("w:r")
    text = OxmlElement("w:t")
    text.text = "inserted words"
    run.append(text)
    ins.append(run)
    p._p.append(ins)
    p.add_run("text")
    d.save(path("hyperlink-header.docx"))


def docx_header_only():
    d = docx.Document()
    d.sections[0].header.paragraphs[0].text = "Only in the header"
    d.save(path("header-only.docx"))


def docx_picture_only():
    d = docx.Document()
    d.add_picture(io.BytesIO(tiny_png()))
    d.save(path("picture-only.docx"))


def zip_bomb(name, declared_small):
    """A DOCX whose document part inflates to 300 MiB of spaces. With declared_small the archive's
    headers claim 1000 bytes, so only counting the inflated bytes finds out."""
    size = 300 << 20
    buf = io.BytesIO()
    with zipfile.ZipFile(buf, "w", zipfile.ZIP_DEFLATED, compresslevel=9) as z:
        z.writestr("[Content_Types].xml", "<Types/>")
        with z.open("word/document.xml", "w", force_zip64=False) as f:
            head = b'<?xml version="1.0"?><w:document xmlns:w="http://schemas.openxmlformats.org/wordprocessingml/2006/main"><w:body><w:p><w:r><w:t>'
            f.write(head)
            block = b" " * (1 << 20)
            left = size - len(head)
            while left > 0:
                n = min(left, len(block))
                f.write(block[:n])
                left -= n
    data = bytearray(buf.getvalue())
    if declared_small:
        # Patch the uncompressed size in the local header and in the central directory entry.
        name_bytes = b"word/document.xml"
        local = data.find(b"PK\x03\x04" + b"", 0)
        pos = 0
        while True:
            local = data.find(b"PK\x03\x04", pos)
            if local < 0:
                break
            n = struct.unpack_from("<H", data, local + 26)[0]
            if data[local + 30:local + 30 + n] == name_bytes:
                struct.pack_into("<I", data, local + 22, 1000)
            pos = local + 4
        pos = 0
        while True:
            central = data.find(b"PK\x01\x02", pos)
            if central < 0:
                break
            n = struct.unpack_from("<H", data, central + 28)[0]
            if data[central + 46:central + 46 + n] == name_bytes:
                struct.pack_into("<I", data, central + 24, 1000)
            pos = central + 4
    with open(path(name), "wb") as f:
        f.write(data)


# ---------------------------------------------------------------- PDF

def pdf_three_pages():
    c = canvas.Canvas(path("three-pages.pdf"), pagesize=A4)
    for words in ["Page one text", "Page two text", "Page three text"]:
        c.drawString(72, 720, words)
        c.showPage()
    c.save()


def pdf_image_only():
    c = canvas.Canvas(path("image-only.pdf"), pagesize=A4)
    c.drawImage(ImageReader(io.BytesIO(tiny_png(64, 64))), 72, 500, width=300, height=300)
    c.showPage()
    c.save()


def pdf_broken_page():
    """Three pages in the page tree; the object of the second one is not a page dictionary."""
    def content(text):
        stream = f"BT /F1 24 Tf 72 700 Td ({text}) Tj ET".encode()
        return b"<< /Length %d >>\nstream\n" % len(stream) + stream + b"\nendstream"

    page = b"<< /Type /Page /Parent 2 0 R /MediaBox [0 0 612 792] /Contents %d 0 R /Resources << /Font << /F1 8 0 R >> >> >>"
    objects = [
        b"<< /Type /Catalog /Pages 2 0 R >>",
        b"<< /Type /Pages /Kids [3 0 R 4 0 R 5 0 R] /Count 3 >>",
        page % 6,
        b"(not a page)",
        page % 7,
        content("First page words"),
        content("Third page words"),
        b"<< /Type /Font /Subtype /Type1 /BaseFont /Helvetica >>",
    ]
    out = bytearray(b"%PDF-1.4\n")
    offsets = []
    for i, body in enumerate(objects, start=1):
        offsets.append(len(out))
        out += b"%d 0 obj\n" % i + body + b"\nendobj\n"
    xref = len(out)
    out += b"xref\n0 %d\n0000000000 65535 f \n" % (len(objects) + 1)
    for off in offsets:
        out += b"%010d 00000 n \n" % off
    out += b"trailer\n<< /Size %d /Root 1 0 R >>\nstartxref\n%d\n%%%%EOF\n" % (len(objects) + 1, xref)
    with open(path("broken-page.pdf"), "wb") as f:
        f.write(out)


# ---------------------------------------------------------------- XLSX / XLS

def xlsx_workbook():
    wb = openpyxl.Workbook()
    data = wb.active
    data.title = "Data"
    data["A1"] = 1
    data["B1"] = "x"
    data["A3"] = 2.5
    wb.create_sheet("Empty")
    wb.save(path("workbook.xlsx"))


def xlsx_cells():
    """One row of typed cells; H1 is rewritten as an inline string afterwards."""
    wb = openpyxl.Workbook()
    ws = wb.active
    ws.title = "Cells"
    ws["A1"] = True
    ws["B1"] = "#DIV/0!"
    ws["B1"].data_type = "e"
    ws["C1"] = 3.0
    ws["D1"] = 0.1
    ws["E1"] = 1e21
    ws["F1"] = datetime.datetime(2024, 1, 1, 12, 0, 0)
    ws["G1"] = datetime.timedelta(hours=36)
    ws["H1"] = "placeholder"
    ws["I1"] = -5
    ws["A2"] = False
    ws["B2"] = "#N/A"
    ws["B2"].data_type = "e"
    ws["C2"] = "placeholder"
    ws["D2"] = "placeholder"
    buf = io.BytesIO()
    wb.save(buf)

    # This writer stores text inline; C2 and D2 are turned into shared strings (D2 a rich text with a
    # phonetic run that is not part of the text), H1 into an inline string.
    def sheet(xml):
        xml = re.sub(rb'<c r="H1"[^>]*>.*?</c>', b'<c r="H1" t="inlineStr"><is><t>inline text</t></is></c>', xml)
        xml = re.sub(rb'<c r="C2"[^>]*>.*?</c>', b'<c r="C2" t="s"><v>0</v></c>', xml)
        return re.sub(rb'<c r="D2"[^>]*>.*?</c>', b'<c r="D2" t="s"><v>1</v></c>', xml)

    shared = (b'<?xml version="1.0" encoding="UTF-8"?><sst xmlns="http://schemas.openxmlformats.org/spreadsheetml/2006/main"'
              b' count="2" uniqueCount="2"><si><t>shared text</t></si><si><r><t xml:space="preserve">rich </t></r><r><rPr><b/></rPr>'
              b'<t>text</t></r><rPh sb="0" eb="1"><t>PHONETIC</t></rPh></si></sst>')
    rewrite_package(buf.getvalue(), path("cells.xlsx"), {
        "xl/worksheets/sheet1.xml": sheet,
        "xl/_rels/workbook.xml.rels": lambda xml: xml.replace(
            b"</Relationships>",
            b'<Relationship Id="rIdShared" Type="http://schemas.openxmlformats.org/officeDocument/2006/relationships/sharedStrings"'
            b' Target="sharedStrings.xml"/></Relationships>'),
        "[Content_Types].xml": lambda xml: xml.replace(
            b"</Types>",
            b'<Override PartName="/xl/sharedStrings.xml" ContentType="application/vnd.openxmlformats-officedocument.'
            b'spreadsheetml.sharedStrings+xml"/></Types>'),
    }, {"xl/sharedStrings.xml": shared})


def rewrite_package(data, out_path, changes, additions):
    src = zipfile.ZipFile(io.BytesIO(data))
    with zipfile.ZipFile(out_path, "w", zipfile.ZIP_DEFLATED) as dst:
        for item in src.infolist():
            body = src.read(item.filename)
            if item.filename in changes:
                body = changes[item.filename](body)
            dst.writestr(item, body)
        for name, body in additions.items():
            dst.writestr(name, body)


def xlsx_1904():
    wb = openpyxl.Workbook()
    wb.epoch = openpyxl.utils.datetime.CALENDAR_MAC_1904
    ws = wb.active
    ws.title = "Dates"
    ws["A1"] = datetime.datetime(2024, 1, 1)
    wb.save(path("dates-1904.xlsx"))


def xls_workbook():
    wb = xlwt.Workbook()
    data = wb.add_sheet("Data")
    data.write(0, 0, 1)
    data.write(0, 1, "x")
    data.write(2, 0, 2.5)
    data.write(2, 1, datetime.date(2024, 1, 1), xlwt.easyxf(num_format_str="YYYY-MM-DD"))
    wb.add_sheet("Empty")
    wb.save(path("tiny.xls"))


# ---------------------------------------------------------------- benchmark documents (a few MB each)

WORDS = ("vault document extraction paragraph sentence chunk overlap boundary index search answer model "
         "question context folder record table cell sheet page text reader library memory").split()


def sentence(i):
    return " ".join(WORDS[(i * 7 + k * 3) % len(WORDS)] for k in range(12)) + f" number {i}."


def bench_docx():
    """Written part by part (the document library takes long for this many paragraphs)."""
    from xml.sax.saxutils import escape
    body = "".join(f"<w:p><w:r><w:t>{escape(' '.join(sentence(i * 4 + k) for k in range(4)))}</w:t></w:r></w:p>"
                   for i in range(30000))
    document = ('<?xml version="1.0" encoding="UTF-8" standalone="yes"?>'
                '<w:document xmlns:w="http://schemas.openxmlformats.org/wordprocessingml/2006/main"><w:body>'
                + body + "</w:body></w:document>")
    types = ('<?xml version="1.0" encoding="UTF-8"?><Types xmlns="http://schemas.openxmlformats.org/package/2006/content-types">'
             '<Default Extension="rels" ContentType="application/vnd.openxmlformats-package.relationships+xml"/>'
             '<Default Extension="xml" ContentType="application/xml"/><Override PartName="/word/document.xml" '
             'ContentType="application/vnd.openxmlformats-officedocument.wordprocessingml.document.main+xml"/></Types>')
    rels = ('<?xml version="1.0" encoding="UTF-8"?><Relationships xmlns="http://schemas.openxmlformats.org/package/2006/relationships">'
            '<Relationship Id="rId1" Type="http://schemas.openxmlformats.org/officeDocument/2006/relationships/officeDocument" '
            'Target="word/document.xml"/></Relationships>')
    with zipfile.ZipFile(path("bench.docx"), "w", zipfile.ZIP_DEFLATED) as z:
        z.writestr("[Content_Types].xml", types)
        z.writestr("_rels/.rels", rels)
        z.writestr("word/document.xml", document)


def bench_pdf():
    c = canvas.Canvas(path("bench.pdf"), pagesize=A4)
    c.setPageCompression(0)
    n = 0
    for page in range(400):
        y = 800
        for line in range(60):
            c.drawString(40, y, sentence(n)[:95])
            n += 1
            y -= 13
        c.showPage()
    c.save()


def bench_xlsx():
    # About 5 MiB of sheet XML: within the extractor's per-sheet cap (16 MiB inflated).
    wb = openpyxl.Workbook(write_only=True)
    ws = wb.create_sheet("Ledger")
    for r in range(20000):
        ws.append([r, f"item {WORDS[r % len(WORDS)]} {r}", r * 1.25, WORDS[(r * 3) % len(WORDS)], r % 7 == 0, r / 3])
    wb.save(path("bench.xlsx"))


def main():
    os.makedirs(OUT, exist_ok=True)
    docx_paragraphs()
    docx_table()
    docx_hyperlink_and_header()
    docx_header_only()
    docx_picture_only()
    zip_bomb("bomb.docx", declared_small=False)
    zip_bomb("bomb-small-header.docx", declared_small=True)
    pdf_three_pages()
    pdf_image_only()
    pdf_broken_page()
    xlsx_workbook()
    xlsx_cells()
    xlsx_1904()
    xls_workbook()
    bench_docx()
    bench_pdf()
    bench_xlsx()


if __name__ == "__main__":
    main()
