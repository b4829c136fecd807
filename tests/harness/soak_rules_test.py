"""The soak's rules (tools/soak.py): what the trace tells about a run's end,
and which endings are allowed, on tables of made-up runs.

A rule that is too loose lets a real fault pass as a documented ending; one
that is too strict buries the soak's table in false BUGs.
"""

import os
import sys
import unittest

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "tools"))
import karvenharness as kh  # noqa: E402
import soak  # noqa: E402

CAN6 = " 18" * 6


def trace(*lines):
    return kh.Trace.parse(lines)


# The receiver's replies and the sender's end, as the simulator writes them:
# "<ms> <direction> <hex bytes>" and the fault records.
WIRE_CASES = {
    "receiver cancels, its CAN arrives": dict(
        lines=["1000 A>B 0a 00 01 01 00 00 00 00 00 00", "1001 B>A 06",
               "3000 B>A" + CAN6, "3100 A>B" + CAN6],
        want={"receiver_can_at": 3.0, "receiver_can_arrived_at": 3.0, "sender_can_at": 3.1,
              "last_ack": "clean", "replies_hit": 0},
        cause="receiver: ten short reads"),
    "receiver cancels at once after a NAK": dict(
        lines=["1000 B>A 15", "1200 B>A" + CAN6, "1300 A>B" + CAN6],
        want={"receiver_can_at": 1.2, "last_ack": None},
        cause="length over 9216"),
    "every CAN of the receiver lost on the line": dict(
        lines=["1000 B>A 06", "2000 B>A dropped 1 18", "2000 B>A dropped 2 18",
               "2000 B>A dropped 3 18", "2000 B>A dropped 4 18", "2000 B>A dropped 5 18",
               "2000 B>A dropped 6 18", "62000 A>B" + CAN6],
        want={"receiver_can_at": 2.0, "receiver_can_arrived_at": None, "sender_can_at": 62.0,
              "replies_hit": 6}),
    "one CAN of six gets through": dict(
        lines=["2000 B>A damaged 0 18 19", "2001 B>A 19 18", "2000 B>A damaged 2 18 1c",
               "2002 B>A 1c", "2100 A>B" + CAN6],
        want={"receiver_can_at": 2.001, "receiver_can_arrived_at": 2.001, "replies_hit": 2}),
    "last ACK damaged to a NAK": dict(
        lines=["1000 B>A 06", "1500 B>A damaged 1 06 15", "1501 B>A 15", "61000 A>B" + CAN6],
        want={"last_ack": "damaged", "receiver_can_at": None, "sender_can_at": 61.0},
        cause="ACK damaged"),
    "last ACK lost": dict(
        lines=["1000 B>A 06", "1500 B>A dropped 1 06", "61000 A>B" + CAN6],
        want={"last_ack": "lost", "replies_hit": 1},
        cause="reply lost"),
    "last ACK under a burst": dict(
        lines=["1000 B>A 06", "1500 B>A damaged 1 06 a7", "1501 B>A a7"],
        bursts=[("ba", 1, 2)],
        want={"last_ack": "burst", "sender_can_at": None},
        cause="reply hit by burst"),
    "a damaged byte that became CAN is no cancel": dict(
        lines=["1000 B>A damaged 0 06 18", "1001 B>A 18"],
        want={"receiver_can_at": None, "last_ack": "damaged"}),
    "six CAN in the sender's data are no cancel": dict(
        lines=["1000 A>B 10 00 01 01" + CAN6 + " 00 00 00 00 00 00", "1001 B>A 06"],
        want={"sender_can_at": None, "last_ack": "clean"}),
    "the sender's cancel partly dropped still counts": dict(
        lines=["1000 A>B 01", "2000 A>B dropped 1 18", "2000 A>B 18 18 18 18 18"],
        want={"sender_can_at": 2.0}),
    "sender cancels after ten NAKs": dict(
        lines=["1000 B>A 06 15 15", "5000 A>B" + CAN6, "5100 B>A" + CAN6],
        want={"receiver_can_at": 5.1, "sender_can_at": 5.0, "last_ack": "clean"},
        cause="ten NAKs for a block"),
}


class WireFactsTest(unittest.TestCase):
    def test_table(self):
        for name, case in WIRE_CASES.items():
            with self.subTest(name):
                facts = soak.wire_facts(trace(*case["lines"]), case.get("bursts", []))
                for key, want in case["want"].items():
                    if isinstance(want, float):
                        self.assertAlmostEqual(facts[key], want, places=6, msg=key)
                    else:
                        self.assertEqual(facts[key], want, key)
                if "cause" in case:
                    self.assertEqual(soak.cause_of_failure(facts), case["cause"])


def run_facts(**changes):
    """A run that ended well; each case changes what it needs."""
    facts = {"receiver_rc": 0, "sender_rc": 0, "stopped": False, "hung": [],
             "files": sorted([soak.NAME, soak.OLD_NAME]), "received_same": True,
             "old_intact": True, "sent_intact": True, "errors": [], "escaped": None,
             "wire": {"receiver_can_at": None, "receiver_can_arrived_at": None,
                      "sender_can_at": None, "last_ack": "clean"}}
    wire = changes.pop("wire", {})
    facts.update(changes)
    facts["wire"] = {**facts["wire"], **wire}
    return facts


FAILED = dict(receiver_rc=7, sender_rc=7, files=[soak.OLD_NAME], received_same=False)
RECEIVER_GAVE_UP = dict(FAILED, wire={"receiver_can_at": 10.0, "receiver_can_arrived_at": 10.01,
                                      "sender_can_at": 10.5})
SILENT_SENDER = {"receiver_can_at": 10.0, "receiver_can_arrived_at": None, "sender_can_at": 69.3}
LAST_ACK_LOST = dict(sender_rc=7, wire={"last_ack": "lost", "sender_can_at": 70.0})

# (facts, outcome, words every problem list must hold; [] = allowed ending)
CLASSIFY_CASES = {
    "both 0, identical": (run_facts(), "ok", []),
    "both 0, check value escape": (
        run_facts(received_same=False, escaped=[{"block": 3}]), "check value escape", []),
    "both 0, file differs without an escape": (
        run_facts(received_same=False), "ok", ["differs"]),
    "both 0, no received file": (run_facts(files=[soak.OLD_NAME], received_same=False), "ok",
                                 ["no received file"]),
    "both 7 after the receiver's CAN": (run_facts(**RECEIVER_GAVE_UP), "failed", []),
    "both 7, the sender gave up first": (
        run_facts(**FAILED, wire={"sender_can_at": 5.0, "receiver_can_at": 5.1,
                                  "receiver_can_arrived_at": 5.1}), "failed", []),
    "receiver's CAN lost, sender gave up on silence": (
        run_facts(**FAILED, wire=SILENT_SENDER), "CAN lost", []),
    "receiver's CAN arrived, sender waited on": (
        run_facts(**FAILED, wire=dict(SILENT_SENDER, receiver_can_arrived_at=10.01)), "failed",
        ["waited on"]),
    "receiver gave up without a CAN (stranded sender)": (
        run_facts(**FAILED, wire={"sender_can_at": 69.3}), "failed",
        ["receiver ended with 7 without sending CAN"]),
    "sender ended with 7 without a CAN": (
        run_facts(**FAILED, wire={"receiver_can_at": 3.0, "receiver_can_arrived_at": 3.0}),
        "failed", ["sender ended with 7 without sending CAN"]),
    "partial file left after a failure": (
        run_facts(**dict(RECEIVER_GAVE_UP, files=sorted([soak.NAME, soak.OLD_NAME]))), "failed",
        ["files left"]),
    "last ACK lost, sender gave up by itself": (run_facts(**LAST_ACK_LOST), "last ACK lost", []),
    "last ACK damaged, sender ended on it": (
        run_facts(sender_rc=7, wire={"last_ack": "damaged", "sender_can_at": 8.0}),
        "last ACK lost", []),
    "last ACK arrived, sender ended 7 all the same": (
        run_facts(sender_rc=7, wire={"last_ack": "clean", "sender_can_at": 70.0}),
        "last ACK lost", ["last ACK reached the sender"]),
    "last ACK lost, received file differs": (
        run_facts(**LAST_ACK_LOST, received_same=False), "last ACK lost", ["differs"]),
    "sender stopped with Ctrl-C as the last resort": (
        run_facts(**LAST_ACK_LOST, stopped=True), "last ACK lost", ["Ctrl-C"]),
    "stranded sender stopped with Ctrl-C": (
        run_facts(**FAILED, stopped=True, wire=SILENT_SENDER), "CAN lost", ["Ctrl-C"]),
    "a side that had to be killed": (
        run_facts(receiver_rc=None, hung=["receiver"]), "unexpected exit codes",
        ["did not end", "receiver exit None"]),
    "another exit code": (run_facts(receiver_rc=3), "unexpected exit codes", ["receiver exit 3"]),
    "older copy lost": (run_facts(old_intact=False), "ok", [".OLD copy"]),
    "sent file changed": (run_facts(sent_intact=False), "ok", ["sent file changed"]),
    "something on standard error": (run_facts(errors=[("sender.err", "b'boom'")]), "ok",
                                    ["sender.err"]),
}


class ClassifyTest(unittest.TestCase):
    def test_table(self):
        for name, (facts, outcome, words) in CLASSIFY_CASES.items():
            with self.subTest(name):
                got, problems = soak.classify(facts)
                self.assertEqual(got, outcome)
                if not words:
                    self.assertEqual(problems, [])
                text = " / ".join(problems)
                for word in words:
                    self.assertIn(word, text)


if __name__ == "__main__":
    unittest.main()
