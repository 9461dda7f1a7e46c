"""The PIN-leak check: a PIN may reach no byte the helper writes, nor any file under HOME."""

import os


def forms(pin):
    """The PIN's bytes as UTF-8 and as UTF-16, the encodings text is stored in."""
    return [pin.encode("utf-8"), pin.encode("utf-16-le"), pin.encode("utf-16-be")]


def find_leaks(pins, named_bytes, home):
    """Where any of the PINs shows up: the names of the given byte strings and the paths of the
    files under `home` that hold one."""
    needles = [needle for pin in pins for needle in forms(pin)]
    found = [name for name, data in named_bytes if any(needle in data for needle in needles)]
    for folder, _, files in os.walk(home):
        for name in files:
            path = os.path.join(folder, name)
            if os.path.islink(path) or not os.path.isfile(path):
                continue
            with open(path, "rb") as file:
                data = file.read()
            if any(needle in data for needle in needles):
                found.append(path)
    return found
