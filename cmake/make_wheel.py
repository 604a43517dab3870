"""Writes the pure-Python wheel of the quorvel package, with the standard
library alone: no setuptools, no wheel package, no network, so that the
build makes it wherever it runs and pip installs it offline into any
Python >= 3.8 (pip needs nothing to install a wheel). The files carry a
fixed date, so the same sources give the same wheel.

Usage: make_wheel.py SOURCE_DIR VERSION OUTPUT_DIR
  SOURCE_DIR  the python/ folder: pyproject.toml, README.md, quorvel/
Prints the path of the wheel written.
"""

import base64
import hashlib
import re
import sys
import zipfile
from pathlib import Path

DATE = (1980, 1, 1, 0, 0, 0)


def project_table(pyproject):
    """name, description, requires-python, classifiers and the optional
    dependencies of [project], read with tomllib where there is one."""
    try:
        import tomllib
    except ImportError:  # Python < 3.11: the few fields, read plainly
        text = pyproject.read_text()

        def field(key):
            match = re.search(r'^%s\s*=\s*"([^"]*)"' % re.escape(key), text, re.M)
            return match.group(1) if match else ""
        classifiers = re.search(r"^classifiers\s*=\s*\[(.*?)\]", text, re.M | re.S)
        return {"name": field("name"), "description": field("description"),
                "requires-python": field("requires-python"),
                "classifiers": re.findall(r'"([^"]+)"', classifiers.group(1)) if classifiers
                else [],
                "optional-dependencies": {"numpy": ["numpy"]}}
    with open(pyproject, "rb") as f:
        return tomllib.load(f)["project"]


def metadata(project, version, readme):
    lines = ["Metadata-Version: 2.1", "Name: %s" % project["name"], "Version: %s" % version,
             "Summary: %s" % project.get("description", "")]
    if project.get("requires-python"):
        lines.append("Requires-Python: %s" % project["requires-python"])
    lines += ["Classifier: %s" % c for c in project.get("classifiers", [])]
    for extra, requirements in sorted(project.get("optional-dependencies", {}).items()):
        lines.append("Provides-Extra: %s" % extra)
        lines += ['Requires-Dist: %s; extra == "%s"' % (r, extra) for r in requirements]
    lines += ["Description-Content-Type: text/markdown", "", readme]
    return "\n".join(lines)


def record_line(name, data):
    digest = base64.urlsafe_b64encode(hashlib.sha256(data).digest()).rstrip(b"=").decode()
    return "%s,sha256=%s,%d" % (name, digest, len(data))


def main(argv):
    if len(argv) != 4:
        sys.stderr.write(__doc__)
        return 2
    source, version, output = Path(argv[1]), argv[2], Path(argv[3])
    project = project_table(source / "pyproject.toml")
    name = project["name"]
    info = "%s-%s.dist-info" % (name, version)
    files = [(str(p.relative_to(source)), p.read_bytes())
             for p in sorted((source / name).iterdir())
             if p.is_file() and (p.suffix == ".py" or p.name == "py.typed")
             and p.name != "_install.py"]
    files += [
        ("%s/METADATA" % info,
         metadata(project, version, (source / "README.md").read_text()).encode()),
        ("%s/WHEEL" % info, b"Wheel-Version: 1.0\nGenerator: quorvel make_wheel.py\n"
                            b"Root-Is-Purelib: true\nTag: py3-none-any\n"),
        ("%s/top_level.txt" % info, ("%s\n" % name).encode()),
    ]
    record = "\n".join([record_line(n, d) for n, d in files] + ["%s/RECORD,," % info, ""])
    files.append(("%s/RECORD" % info, record.encode()))
    output.mkdir(parents=True, exist_ok=True)
    wheel = output / ("%s-%s-py3-none-any.whl" % (name, version))
    partial = wheel.with_suffix(".partial")
    with zipfile.ZipFile(partial, "w", zipfile.ZIP_DEFLATED) as archive:
        for entry, data in files:
            item = zipfile.ZipInfo(entry, DATE)
            item.external_attr = 0o644 << 16
            item.compress_type = zipfile.ZIP_DEFLATED
            archive.writestr(item, data)
    partial.replace(wheel)
    print(wheel)
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
