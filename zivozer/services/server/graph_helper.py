"""The picture of a run: one box per zivozer, coloured by its last spy state,
edges from parents to children, and a legend of inputs and outputs."""

import graphviz

from zivozer.api import spy_pb2

STATUS_COLORS = {
    spy_pb2.Event.SCHEDULED: "white",
    spy_pb2.Event.LAUNCHED: "lightskyblue1",
    spy_pb2.Event.SUCCESS: "aquamarine2",
    spy_pb2.Event.FAILURE: "pink",
}
DEFAULT_COLOR = "white"

_RECORD_SPECIAL = "\\{}|<>"


def _record_text(text):
    """A cell of a record label: the characters that structure records escaped."""
    return "".join("\\" + c if c in _RECORD_SPECIAL else c for c in str(text)).replace("\n", "\\n")


def _column(cells):
    return "{ " + "|".join(_record_text(cell) for cell in cells) + " }"


def draw_graph(log, run_id):
    """The SVG (bytes) of the run described by the spy events `log`."""
    states = {}
    for event in log:
        states[event.zivozer_id] = event.state

    graph = graphviz.Digraph()
    order = []
    inputs, outputs = {}, {}
    for event in log:
        if event.state != spy_pb2.Event.SCHEDULED:
            continue
        index = len(order)
        order.append(event.zivozer_id)
        graph.node(event.zivozer_id, label="{}\\n{}".format(event.zivozer_name, index), shape="box", style="filled",
                   fillcolor=STATUS_COLORS.get(states[event.zivozer_id], DEFAULT_COLOR), color="black")
        graph.edge(event.parent_id, event.zivozer_id)
        inputs[event.zivozer_id] = event.metadata
        outputs[event.zivozer_id] = ""
    for event in log:
        if event.state == spy_pb2.Event.SUCCESS:
            if event.zivozer_id not in outputs:
                raise KeyError(event.zivozer_id)
            outputs[event.zivozer_id] = event.metadata

    columns = [
        [str(index) for index in range(len(order))],
        order,
        [inputs[zivozer_id] for zivozer_id in order],
        [outputs[zivozer_id] for zivozer_id in order],
    ]
    graph.node("legend", label="|".join(_column(cells) for cells in columns), shape="record")
    graph.edge("legend", "", color="white")
    return graph.pipe(format="svg", engine="dot")
