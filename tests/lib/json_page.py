"""The JSON document the program writes for a client that prefers it,
read strictly and by its lossless rule: a text is the member "name", a
string, where its bytes are UTF-8 without noncharacters, and
"name_base64", their base64, where they are not; exactly one of the two.
"value": null, alone beside the name, is an entry without '='."""

import base64
import json

from failure import TestFailure


class JsonPageError(TestFailure):
    pass


def check(condition, message):
    if not condition:
        raise JsonPageError(message)


def parse_json_strictly(data):
    """The document as Python's json reads it from UTF-8, refusing what
    JSON has not: NaN and the infinities, and a member named twice."""
    def members(pairs):
        names = [name for name, _ in pairs]
        check(len(set(names)) == len(names), f"a member named twice in {names}")
        return dict(pairs)

    def refuse(constant):
        raise JsonPageError(f"{constant} is not JSON")
    try:
        return json.loads(data.decode("utf-8"), object_pairs_hook=members, parse_constant=refuse)
    except (UnicodeDecodeError, json.JSONDecodeError) as error:
        raise JsonPageError(f"not strict JSON: {error}") from None


def is_noncharacter(point):
    return 0xFDD0 <= point <= 0xFDEF or point & 0xFFFE == 0xFFFE


def goes_as_string(data):
    """Whether bytes are UTF-8 without noncharacters, the text a string may
    carry to any JSON reader."""
    try:
        text = data.decode("utf-8")
    except UnicodeDecodeError:
        return False
    return not any(is_noncharacter(ord(c)) for c in text)


def text_bytes(entry, name):
    """The bytes of a member by the lossless rule."""
    plain, coded = name in entry, name + "_base64" in entry
    check(plain != coded, f"{name}: {'both' if plain else 'neither'} of {name} and {name}_base64 in {entry!r}")
    if plain:
        check(isinstance(entry[name], str), f"{name} is no string: {entry[name]!r}")
        try:
            data = entry[name].encode("utf-8")
        except UnicodeEncodeError:  # a lone surrogate written as an escape
            raise JsonPageError(f"{name} holds no UTF-8 text: {entry[name]!r}") from None
        check(goes_as_string(data), f"{name} holds a noncharacter: {entry[name]!r}")
        return data
    data = base64.b64decode(entry[name + "_base64"], validate=True)
    check(not goes_as_string(data), f"{name}_base64 holds {data!r}, which goes as a string")
    return data


def read_json_document(body):
    """The server software, the environment entries as NAME=value bytes (an
    entry whose value is null has no '='), and the fields as (name, value)
    bytes of a document."""
    document = parse_json_strictly(body)
    names = sorted(name for name in document if not name.startswith("server_software"))
    check(names == ["environment", "fields"], f"the document's members are {sorted(document)}")
    entries = []
    for entry in document["environment"]:
        check(len(entry) == 2, f"entry {entry!r}")
        name = text_bytes(entry, "name")
        if "value" in entry and entry["value"] is None:
            entries.append(name)
        else:
            entries.append(name + b"=" + text_bytes(entry, "value"))
    fields = []
    for field in document["fields"]:
        check(len(field) == 2, f"field {field!r}")
        fields.append((text_bytes(field, "name"), text_bytes(field, "value")))
    return text_bytes(document, "server_software"), entries, fields
