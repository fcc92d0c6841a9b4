#!/usr/bin/python3
"""The agent's protocol and the template's dependent items, for the engine tests.

  zabbix_items.py get PORT KEY          asks the agent on 127.0.0.1:PORT for KEY (a passive
                                        check); prints "value:TEXT" or "unsupported:MESSAGE"
  zabbix_items.py lint TEMPLATE         checks what the frontend's importer does not
  zabbix_items.py dependents TEMPLATE   reads the master item's value on standard input and
                                        prints "KEY=VALUE" or "KEY unsupported: MESSAGE" for each
                                        dependent item, through its preprocessing steps
  zabbix_items.py api URL METHOD        calls the frontend's JSON-RPC API at URL with the
                                        parameters (JSON) read on standard input, as the session
                                        $ZABBIX_AUTH names (none when empty); prints the result
                                        as JSON, or the error and exits 1

Only the steps the template uses are known here; any other step, or a JSONPath other than a
plain $.a.b path, is an error, so that the template cannot outgrow this check unnoticed. A path
that lands on null is tried both ways the server may take it (the text "null", or no value): the
item must come out the same.
"""
import json
import os
import re
import socket
import struct
import sys

import yaml


def agent_get(port, key):
    request = key.encode()
    with socket.create_connection(("127.0.0.1", port), timeout=10) as connection:
        connection.settimeout(10)
        connection.sendall(b"ZBXD\x01" + struct.pack("<II", len(request), 0) + request)
        reply = b""
        while True:
            chunk = connection.recv(65536)
            if not chunk:
                break
            reply += chunk
    if reply[:5] != b"ZBXD\x01" or len(reply) < 13:
        raise SystemExit("not the agent's protocol: %r" % reply[:32])
    (length,) = struct.unpack("<I", reply[5:9])
    data = reply[13:]
    if len(data) != length:
        raise SystemExit("the reply's length is %d, its header says %d" % (len(data), length))
    text = data.decode()
    if text == "ZBX_NOTSUPPORTED" or text.startswith("ZBX_NOTSUPPORTED\0"):
        return "unsupported:" + text.partition("\0")[2]
    return "value:" + text


class StepError(Exception):
    pass


def jsonpath(document, path, null_as_text):
    if not re.fullmatch(r"\$(\.[A-Za-z_][A-Za-z0-9_]*)+", path):
        raise SystemExit("a JSONPath this check does not know: " + path)
    value = document
    for name in path.split(".")[1:]:
        if not isinstance(value, dict) or name not in value:
            raise StepError("no data matches the specified path")
        value = value[name]
    if value is None:
        if null_as_text:
            return "null"
        raise StepError("the path leads to null")
    if isinstance(value, str):
        return value
    return json.dumps(value, separators=(",", ":"))


def run_step(step, value, null_as_text):
    kind = step["type"]
    parameter = step.get("parameters", [""])[0]
    if kind == "JSONPATH":
        try:
            document = json.loads(value)
        except ValueError:
            raise StepError("the value is not JSON")
        return jsonpath(document, parameter, null_as_text)
    if kind == "MATCHES_REGEX":
        if not re.search(parameter, value):
            raise StepError("the value does not match " + parameter)
        return value
    if kind == "BOOL_TO_DECIMAL":
        word = value.strip().lower()
        if word in ("true", "t", "yes", "y", "on", "up", "running", "enabled", "available", "ok", "1"):
            return "1"
        if word in ("false", "f", "no", "n", "off", "down", "unused", "disabled", "unavailable", "err", "0"):
            return "0"
        raise StepError("not a boolean")
    raise SystemExit("a preprocessing step this check does not know: " + kind)


def dependent_value(item, master, null_as_text):
    value = master
    for step in item.get("preprocessing", []):
        try:
            value = run_step(step, value, null_as_text)
        except StepError as error:
            if step.get("error_handler") == "CUSTOM_ERROR":
                return None, step["error_handler_params"]
            return None, str(error)
    value_type = item.get("value_type", "UNSIGNED")
    if value_type == "UNSIGNED" and not re.fullmatch(r"[0-9]+", value):
        return None, "value of type string is not suitable for numeric unsigned"
    return value, None


def templates(path):
    with open(path) as stream:
        return yaml.safe_load(stream)["zabbix_export"]


def dependents(path, master):
    for template in templates(path)["templates"]:
        for item in template["items"]:
            if item.get("type") != "DEPENDENT":
                continue
            results = {dependent_value(item, master, as_text) for as_text in (True, False)}
            if len(results) != 1:
                raise SystemExit("%s differs with null as text or as no value: %s"
                                 % (item["key"], sorted(results, key=str)))
            value, error = results.pop()
            print("%s=%s" % (item["key"], value) if error is None
                  else "%s unsupported: %s" % (item["key"], error))


def lint(path):
    """What the frontend's importer lets through (zabbix.sh imports the template for real):
    macros the template does not define, UUIDs that are not version 4 or used twice, and
    Zabbix's template guidelines: trigger names without macros that change with every event,
    a master item that keeps no long history, every code item shown through a value map."""
    export = templates(path)
    problems = []
    uuids = [group["uuid"] for group in export.get("groups", [])]
    uuids += [graph["uuid"] for graph in export.get("graphs", [])]
    uuids += [trigger["uuid"] for trigger in export.get("triggers", [])]
    triggers = list(export.get("triggers", []))
    for template in export["templates"]:
        uuids.append(template["uuid"])
        uuids += [valuemap["uuid"] for valuemap in template.get("valuemaps", [])]
        valuemaps = {valuemap["name"] for valuemap in template.get("valuemaps", [])}
        macros = {macro["macro"] for macro in template.get("macros", [])}
        masters = {item["master_item"]["key"] for item in template["items"]
                   if item.get("type") == "DEPENDENT"}
        texts = []
        for item in template["items"]:
            uuids.append(item["uuid"])
            uuids += [trigger["uuid"] for trigger in item.get("triggers", [])]
            triggers += item.get("triggers", [])
            texts += [trigger["expression"] + trigger["name"] + trigger.get("description", "")
                      for trigger in item.get("triggers", [])]
            if item["key"] in masters and item.get("history", "90d") not in ("0", "1h"):
                problems.append("master item %s keeps history %s" % (item["key"], item.get("history", "90d")))
            if item["key"].endswith(".code") and item.get("valuemap", {}).get("name") not in valuemaps:
                problems.append("%s has no value map of the template" % item["key"])
        texts += [trigger["expression"] + trigger["name"] + trigger.get("description", "")
                  for trigger in export.get("triggers", [])]
        for text in texts:
            for used in re.findall(r"\{\$[A-Z0-9_.]+\}", text):
                if used not in macros:
                    problems.append("macro %s is not defined" % used)
    for trigger in triggers:
        for used in re.findall(r"\{(?:HOST|ITEM)\.[A-Z0-9]+\}", trigger["name"]):
            problems.append("trigger name %r uses %s" % (trigger["name"], used))
    for uuid in uuids:
        if not re.fullmatch(r"[0-9a-f]{12}4[0-9a-f]{3}[89ab][0-9a-f]{15}", uuid):
            problems.append("not a version 4 UUID: " + uuid)
    if len(set(uuids)) != len(uuids):
        problems.append("a UUID is used twice")
    for problem in problems:
        print(problem)
    return 1 if problems else 0


def api(url, method, params):
    import urllib.request
    body = {"jsonrpc": "2.0", "method": method, "params": params, "id": 1}
    if os.environ.get("ZABBIX_AUTH"):
        body["auth"] = os.environ["ZABBIX_AUTH"]
    request = urllib.request.Request(url, data=json.dumps(body).encode(),
                                     headers={"Content-Type": "application/json-rpc"})
    with urllib.request.urlopen(request, timeout=60) as reply:
        answer = json.load(reply)
    if "error" in answer:
        raise SystemExit("%s: %s" % (method, json.dumps(answer["error"])))
    print(json.dumps(answer["result"]))


def main():
    command = sys.argv[1]
    if command == "get":
        print(agent_get(int(sys.argv[2]), sys.argv[3]))
    elif command == "lint":
        sys.exit(lint(sys.argv[2]))
    elif command == "dependents":
        dependents(sys.argv[2], sys.stdin.read())
    elif command == "api":
        api(sys.argv[2], sys.argv[3], json.load(sys.stdin))
    else:
        raise SystemExit(__doc__)


main()
