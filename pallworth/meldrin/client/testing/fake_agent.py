"""A loopback stand-in for the log-shipping agent, for tests.

Serves MeldrinService.Session on a Unix socket. Every message of a data batch is
appended to a journal (one JSON line per message) and the journal is flushed before
the batch is acknowledged; on start the journal is read back, so a restarted agent
answers each session's last sequence number and drops what it already has. A control
socket takes one JSON object per line and answers one: {"set": {...}} changes the
behaviour below, {"stats": true} reports what was received.

Behaviour (all can be changed while running):
  ack_delay           seconds between journaling a batch and acknowledging it
  no_ack              journal, never acknowledge
  stop_reading        stop reading requests once the session is initialized
  hang_initialize     never answer an initialize request
  end_after_batches   end the stream (without acknowledging) after this many batches
  max_receive         announced "md-max-receive-message-size" (an int, or a raw string)
  reuse_sessions      announce "md-reuse-sessions: true"
  first_last_seq_no   last sequence number of a new session
  violation           one of "ack_first", "empty_first", "initialized_again",
                      "ack_beyond", applied to the next `violations` calls

Usage: fake_agent.py --socket PATH --control PATH --journal PATH [--config JSON]
Prints "READY" on standard output once both sockets listen.
"""

import argparse
import asyncio
import json
import os
import sys
import threading
import time
import uuid

import grpc

from pallworth.meldrin.plugins.grpc_input.proto import meldrin_pb2

POISON_PILL = 2**64 - 1
SERVICE = "NMeldrinProto.MeldrinService"


def decode_meta(batch):
    """The meta map of each message of a batch, from the column form."""
    maps = [dict() for _ in batch.seq_no]
    for item in batch.meta:
        skipped = set()
        for start, length in zip(item.skip_start, item.skip_length):
            skipped.update(range(start, start + length))
        values = iter(item.value)
        for position in range(len(maps)):
            if position in skipped:
                continue
            value = next(values, None)
            if value is None:
                break
            maps[position][item.key] = value
    return maps


def read_records(path):
    """The JSON records of a file of one record per line. A last line that a kill cut
    short (its record was never acknowledged) is cut off the file, so that what this
    agent appends starts a line of its own."""
    if not os.path.exists(path):
        return []
    with open(path, "r+b") as f:
        data = f.read()
        end = data.rfind(b"\n") + 1
        f.truncate(end)
    return [json.loads(line) for line in data[:end].splitlines()]


class Agent:
    def __init__(self, journal_path, config):
        self.config = {
            "ack_delay": 0.0,
            "no_ack": False,
            "stop_reading": False,
            "hang_initialize": False,
            "end_after_batches": None,
            "max_receive": None,
            "reuse_sessions": False,
            "first_last_seq_no": 0,
            "violation": None,
            "violations": 0,
        }
        self.config.update(config)
        self.changed = asyncio.Event()
        self.last = {}
        self.stats = {
            "calls": 0,
            "inits": [],
            "batches": [],
            "journaled": 0,
            "duplicates": 0,
            "poison_pills": 0,
            "oversize": 0,
            "active": 0,
        }
        for record in read_records(journal_path):
            self.last[record["session"]] = max(self.last.get(record["session"], 0), record["seq"])
        self.journal = open(journal_path, "a", encoding="utf-8")
        # Sizes of the batches received, kept beside the journal so that the figures of an
        # agent that was killed and restarted are still there to check.
        self.batch_log_path = journal_path + ".batches"
        self.stats["batches"].extend(read_records(self.batch_log_path))
        self.batch_log = open(self.batch_log_path, "a", encoding="utf-8")

    def set(self, values):
        self.config.update(values)
        self.changed.set()
        self.changed = asyncio.Event()

    async def wait_while(self, key):
        while self.config[key]:
            await self.changed.wait()

    def take_violation(self, kind):
        if self.config["violation"] == kind and self.config["violations"] > 0:
            self.config["violations"] -= 1
            return True
        return False

    def metadata(self):
        result = []
        if self.config["reuse_sessions"]:
            result.append(("md-reuse-sessions", "true"))
        if self.config["max_receive"] is not None:
            result.append(("md-max-receive-message-size", str(self.config["max_receive"])))
        return tuple(result)

    def store(self, session, batch):
        """Journals the new messages of a batch; returns the last sequence number."""
        last = self.last.get(session, self.config["first_last_seq_no"])
        metas = decode_meta(batch)
        for i, seq in enumerate(batch.seq_no):
            if seq == POISON_PILL:
                self.stats["poison_pills"] += 1
                continue
            if seq <= last:
                self.stats["duplicates"] += 1
                continue
            record = {
                "session": session,
                "seq": seq,
                "ts": batch.timestamp[i],
                "payload": batch.payload[i].hex(),
                "meta": metas[i],
            }
            self.journal.write(json.dumps(record, sort_keys=True) + "\n")
            self.stats["journaled"] += 1
            last = seq
        self.journal.flush()
        self.last[session] = last
        return last

    async def session(self, request_iterator, context):
        self.stats["calls"] += 1
        self.stats["active"] += 1
        try:
            await self.serve(context)
        finally:
            self.stats["active"] -= 1

    async def serve(self, context):
        raw = await context.read()
        if raw is grpc.aio.EOF:
            return
        request = meldrin_pb2.Request.FromString(raw)
        if request.WhichOneof("request") != "initialize":
            await context.abort(grpc.StatusCode.INVALID_ARGUMENT, "initialize expected")
        init = request.initialize
        self.stats["inits"].append({
            "session_id": init.session_id,
            "meta": [[item.name, item.value] for item in init.meta],
            "secret": init.shared_secret_key,
        })
        await self.wait_while("hang_initialize")
        session = init.session_id
        if not session:
            session = "s-" + uuid.uuid4().hex
        last = self.last.get(session, self.config["first_last_seq_no"])
        self.last[session] = last
        await context.send_initial_metadata(self.metadata())
        if self.take_violation("ack_first"):
            await context.write(meldrin_pb2.Response(ack=meldrin_pb2.Response.Ack(seq_no=last)))
        elif self.take_violation("empty_first"):
            await context.write(meldrin_pb2.Response())
        else:
            await context.write(meldrin_pb2.Response(
                initialized=meldrin_pb2.Response.Initialized(session_id=session, last_seq_no=last)))

        acks = asyncio.Queue()
        writer = asyncio.ensure_future(self.write_acks(context, acks))
        batches = 0
        try:
            while True:
                await self.wait_while("stop_reading")
                raw = await context.read()
                if raw is grpc.aio.EOF:
                    break
                if self.config["stop_reading"]:
                    # Stopped while this read was pending: as if it had not been read. The
                    # stream cannot go on without it (a later acknowledgement would cover
                    # it), so it ends once reading resumes.
                    await self.wait_while("stop_reading")
                    return
                request = meldrin_pb2.Request.FromString(raw)
                if request.WhichOneof("request") != "data_batch":
                    await context.abort(grpc.StatusCode.INVALID_ARGUMENT, "data batch expected")
                batch = request.data_batch
                limit = self.config["max_receive"]
                if isinstance(limit, int) and len(raw) > limit:
                    self.stats["oversize"] += 1
                figures = {
                    "session": session,
                    "first": batch.seq_no[0] if batch.seq_no else 0,
                    "count": len(batch.seq_no),
                    "raw": len(raw),
                    "serialized": len(request.SerializeToString()),
                }
                self.stats["batches"].append(figures)
                self.batch_log.write(json.dumps(figures, sort_keys=True) + "\n")
                self.batch_log.flush()
                last = self.store(session, batch)
                batches += 1
                if self.config["end_after_batches"] is not None and batches >= self.config["end_after_batches"]:
                    self.config["end_after_batches"] = None
                    return
                if self.config["no_ack"]:
                    continue
                if self.take_violation("ack_beyond"):
                    await acks.put(last + 1000)
                if self.take_violation("initialized_again"):
                    await acks.put(("initialized", session, last))
                    continue
                await acks.put(last)
        finally:
            await acks.put(None)
            await writer

    async def write_acks(self, context, acks):
        while True:
            item = await acks.get()
            if item is None:
                return
            if self.config["ack_delay"]:
                await asyncio.sleep(self.config["ack_delay"])
            if isinstance(item, tuple):
                response = meldrin_pb2.Response(
                    initialized=meldrin_pb2.Response.Initialized(session_id=item[1], last_seq_no=item[2]))
            else:
                response = meldrin_pb2.Response(ack=meldrin_pb2.Response.Ack(seq_no=item))
            try:
                await context.write(response)
            except Exception:
                return

    async def control(self, reader, writer):
        try:
            while True:
                line = await reader.readline()
                if not line:
                    return
                command = json.loads(line)
                if "set" in command:
                    self.set(command["set"])
                    answer = {"ok": True}
                else:
                    answer = dict(self.stats, config=self.config, last=self.last)
                writer.write((json.dumps(answer) + "\n").encode())
                await writer.drain()
        finally:
            writer.close()


def exit_with_parent(parent):
    """Ends the agent when the test that started it is gone, however it ended. A thread of
    its own, so that an event loop kept busy by a broken session cannot hold it up."""
    while os.getppid() == parent:
        time.sleep(0.2)
    os._exit(0)


async def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--socket", required=True)
    parser.add_argument("--control", required=True)
    parser.add_argument("--journal", required=True)
    parser.add_argument("--config", default="{}")
    args = parser.parse_args()
    threading.Thread(target=exit_with_parent, args=(os.getppid(),), daemon=True).start()

    agent = Agent(args.journal, json.loads(args.config))
    server = grpc.aio.server(options=[
        ("grpc.max_receive_message_length", 64 << 20),
        ("grpc.max_send_message_length", 64 << 20),
    ])
    handler = grpc.method_handlers_generic_handler(SERVICE, {
        "Session": grpc.stream_stream_rpc_method_handler(
            agent.session,
            request_deserializer=lambda raw: raw,
            response_serializer=lambda response: response.SerializeToString()),
    })
    server.add_generic_rpc_handlers((handler,))
    for path in (args.socket, args.control):
        if os.path.exists(path):
            os.unlink(path)
    server.add_insecure_port("unix:" + args.socket)
    await server.start()
    control = await asyncio.start_unix_server(agent.control, path=args.control)
    sys.stdout.write("READY\n")
    sys.stdout.flush()
    async with control:
        await server.wait_for_termination()


if __name__ == "__main__":
    asyncio.run(main())
