"""Write the document properties of every compound file in a folder (office
documents, mail messages, installer databases, ...) as one CSV table.

    scripts/python examples/metadata_to_csv.py FOLDER [OUT.csv]

One row per file: the standard properties, then a column per user-defined
property found in any of the files ("user:Name"). Files that are no
compound file are left out; damaged ones get a row with the reason in the
"error" column. Files are opened read-only and never changed.
"""

import csv
import datetime
import os
import sys
import tempfile

import kvstg

STANDARD = [("title", "summary"), ("subject", "summary"), ("author", "summary"), ("keywords", "summary"),
            ("comments", "summary"), ("lastauthor", "summary"), ("revnumber", "summary"), ("appname", "summary"),
            ("created", "summary"), ("lastsaved", "summary"), ("lastprinted", "summary"), ("edittime", "summary"),
            ("pages", "summary"), ("words", "summary"), ("characters", "summary"), ("category", "docsummary"),
            ("manager", "docsummary"), ("company", "docsummary")]


def text(value):
    """A property value as a table cell."""
    if value is None:
        return ""
    if isinstance(value, datetime.timedelta):
        return "%d" % (value.total_seconds() // 60)  # minutes, as office programs show the edit time
    if isinstance(value, datetime.datetime):
        return value.isoformat()
    if isinstance(value, bytes):
        return value.hex()
    if isinstance(value, list):
        return "; ".join(text(v) for v in value)
    return str(value)


def rows(folder):
    for top, _folders, names in os.walk(folder):
        for name in sorted(names):
            path = os.path.join(top, name)
            row = {"file": os.path.relpath(path, folder)}
            try:
                with kvstg.open(path) as doc:
                    sets = doc.properties
                    for key, where in STANDARD:
                        values = getattr(sets, where)
                        row[key] = text(values.get(key))
                    for key, value in sets.user.items():
                        row["user:%s" % key] = text(value)
            except kvstg.CorruptFileError as error:
                if error.hresult & 0xFFFFFFFF in (0x80030050, 0x800300FB):  # no compound file at all
                    continue
                row["error"] = str(error)
            except OSError as error:
                row["error"] = str(error)
            yield row


def write_table(folder, out):
    table = list(rows(folder))
    user = sorted({k for row in table for k in row if k.startswith("user:")})
    columns = ["file"] + [k for k, _ in STANDARD] + user + ["error"]
    writer = csv.DictWriter(out, columns, restval="")
    writer.writeheader()
    writer.writerows(table)
    return len(table)


def sample_folder():
    """A folder with two small documents and a text file, to show the output."""
    folder = tempfile.mkdtemp()
    with kvstg.open(os.path.join(folder, "report.doc"), "w") as doc:
        doc.write("WordDocument", b"\0" * 512)
        doc.properties.summary.update({"title": "Quarterly report", "author": "Ada", "pages": 12,
                                       "created": datetime.datetime(2024, 3, 1, 9, 30, tzinfo=datetime.timezone.utc)})
        doc.properties.docsummary["company"] = "kvStg Ltd"
        doc.properties.user.update({"Reviewed": True, "Budget": 12.5})
    with kvstg.open(os.path.join(folder, "notes.xls"), "w") as doc:
        doc.write("Workbook", b"\0" * 100)
        doc.properties.summary["title"] = "Notes"
        doc.properties.user["Client"] = "Acme"
    with open(os.path.join(folder, "readme.txt"), "w") as f:
        f.write("not a compound file\n")
    return folder


def main():
    folder = sys.argv[1] if len(sys.argv) > 1 else sample_folder()
    if len(sys.argv) > 2:
        with open(sys.argv[2], "w", newline="", encoding="utf-8") as out:
            count = write_table(folder, out)
        print("%d files written to %s" % (count, sys.argv[2]))
    else:
        write_table(folder, sys.stdout)


if __name__ == "__main__":
    main()
