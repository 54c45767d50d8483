"""Administrative commands for master and tablet cells."""

from .driver import make_request


def build_snapshot(cell_id=None, client=None):
    """Has the master cell (the primary one by default) build a snapshot; returns the snapshot id."""
    return make_request("build_snapshot", {"cell_id": cell_id}, client=client)


def switch_leader(cell_id=None, new_leader_address=None, client=None):
    """Makes the peer at `new_leader_address` the leader of the master cell."""
    return make_request("switch_leader", {"cell_id": cell_id, "new_leader_address": new_leader_address}, client=client)


def suspend_tablet_cells(cell_ids, client=None):
    """Suspends the tablet cells (their tablets stop serving)."""
    return make_request("suspend_tablet_cells", {"cell_ids": cell_ids}, client=client)


def resume_tablet_cells(cell_ids, client=None):
    """Resumes suspended tablet cells."""
    return make_request("resume_tablet_cells", {"cell_ids": cell_ids}, client=client)


def add_switch_leader_parser(subparsers):
    """Adds the "switch-leader" command to the command line's subparsers; returns its parser."""
    parser = subparsers.add_parser("switch-leader", help="Switch master cell leader")
    parser.set_defaults(func=switch_leader)
    parser.add_argument("--cell-id", required=True)
    parser.add_argument("--new-leader-address", required=True)
    return parser
