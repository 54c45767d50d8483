"""Dynamic tables of the fake proxy: rows keyed by the schema's key columns,
inserted, deleted, looked up and selected with a small subset of the query
language ("cols FROM [path] WHERE ... ORDER BY ... LIMIT n"), and tablets that
mount, freeze and unmount at once."""

import re


from .fake_cluster import FakeError, Raw, TableData, dump_rows, format_key, load_rows

_TOKEN = re.compile(
    r"\s*(?:(?P<number>-?\d+(?:\.\d+)?)|(?P<string>\"(?:[^\"\\]|\\.)*\"|'(?:[^'\\]|\\.)*')"
    r"|(?P<path>\[[^\]]*\])|(?P<op><=|>=|!=|=|<|>|,|\(|\)|\*)|(?P<word>[A-Za-z_][A-Za-z0-9_]*))"
)


def _tokens(query):
    position = 0
    result = []
    query = query.strip()
    while position < len(query):
        match = _TOKEN.match(query, position)
        if match is None or match.end() == position:
            raise FakeError(1, "Cannot parse query at %r" % query[position:])
        kind = match.lastgroup
        text = match.group(kind)
        if kind == "number":
            value = float(text) if "." in text else int(text)
        elif kind == "string":
            value = text[1:-1]
        elif kind == "path":
            value = text[1:-1]
        else:
            value = text
        result.append((kind, value))
        position = match.end()
    return result


class _Query(object):
    def __init__(self, query):
        self.tokens = _tokens(query)
        self.position = 0
        self.columns = self._columns()
        self._expect_word("FROM")
        kind, self.path = self._next()
        if kind != "path":
            raise FakeError(1, "Expected a table path in brackets")
        self.where = None
        self.order_by = None
        self.limit = None
        while self.position < len(self.tokens):
            word = self._word()
            if word == "WHERE":
                self.where = self._disjunction()
            elif word == "ORDER":
                self._expect_word("BY")
                self.order_by = self._identifiers()
            elif word == "LIMIT":
                self.limit = self._next()[1]
            else:
                raise FakeError(1, "Unexpected %s in query" % word)

    def _next(self):
        if self.position >= len(self.tokens):
            raise FakeError(1, "Unexpected end of query")
        token = self.tokens[self.position]
        self.position += 1
        return token

    def _peek(self):
        return self.tokens[self.position] if self.position < len(self.tokens) else (None, None)

    def _word(self):
        kind, value = self._next()
        if kind != "word":
            raise FakeError(1, "Expected a keyword, got %r" % (value,))
        return value.upper()

    def _expect_word(self, word):
        if self._word() != word:
            raise FakeError(1, "Expected %s" % word)

    def _identifiers(self):
        names = [self._next()[1]]
        while self._peek() == ("op", ","):
            self._next()
            names.append(self._next()[1])
        return names

    def _columns(self):
        if self._peek() == ("op", "*"):
            self._next()
            return None
        return self._identifiers()

    def _disjunction(self):
        terms = [self._conjunction()]
        while self._peek()[0] == "word" and self._peek()[1].upper() == "OR":
            self._next()
            terms.append(self._conjunction())
        return lambda row: any(term(row) for term in terms)

    def _conjunction(self):
        terms = [self._comparison()]
        while self._peek()[0] == "word" and self._peek()[1].upper() == "AND":
            self._next()
            terms.append(self._comparison())
        return lambda row: all(term(row) for term in terms)

    def _value(self):
        kind, value = self._next()
        if kind == "word":
            lowered = value.lower()
            if lowered in ("true", "false"):
                return lowered == "true"
            if lowered == "null":
                return None
            raise FakeError(1, "Unexpected %s" % value)
        return value

    def _comparison(self):
        kind, column = self._next()
        if kind != "word":
            raise FakeError(1, "Expected a column name")
        if self._peek()[0] == "word" and self._peek()[1].upper() == "IN":
            self._next()
            self._next()
            values = [self._value()]
            while self._peek() == ("op", ","):
                self._next()
                values.append(self._value())
            self._next()
            return lambda row: row.get(column) in values
        _, operator = self._next()
        value = self._value()
        operations = {
            "=": lambda a, b: a == b,
            "!=": lambda a, b: a != b,
            "<": lambda a, b: a is not None and a < b,
            "<=": lambda a, b: a is not None and a <= b,
            ">": lambda a, b: a is not None and a > b,
            ">=": lambda a, b: a is not None and a >= b,
        }
        compare = operations[operator]
        return lambda row: compare(row.get(column), value)


class FakeDynamicTables(object):
    def __init__(self, proxy):
        self.proxy = proxy
        self.cluster = proxy.cluster
        self.selects = 0
        for name in ("insert_rows", "delete_rows", "lock_rows"):
            proxy.command(name, getattr(self, name), input_type="tabular", is_volatile=True, is_heavy=True)
        proxy.command("lookup_rows", self.lookup_rows, input_type="tabular", output_type="tabular", is_heavy=True)
        proxy.command("select_rows", self.select_rows, output_type="tabular", is_heavy=True)
        proxy.command("explain_query", self.explain_query, output_type="structured", is_heavy=True)
        for name in ("mount_table", "unmount_table", "remount_table", "freeze_table", "unfreeze_table", "reshard_table", "trim_rows", "alter_table_replica", "alter_table"):
            proxy.command(name, getattr(self, name), is_volatile=True)
        for name in ("reshard_table_automatic", "balance_tablet_cells"):
            proxy.command(name, getattr(self, name), output_type="structured", is_volatile=True)
        proxy.command("get_tablet_infos", self.get_tablet_infos, output_type="structured")
        proxy.command("get_tablet_errors", self.get_tablet_errors, output_type="structured")

    # Tables.

    def _table(self, params, path=None, writable=False, mounted=True):
        tree, transaction = self.cluster.tree_of({"transaction_id": None})
        resolved, _ = self.cluster.resolve(tree, path if path is not None else params["path"])
        node = self.cluster.node(tree, resolved)
        if node.type != "table" or not node.attributes.get("dynamic", False):
            raise FakeError(1, "Table %s is not dynamic" % resolved)
        if mounted and node.attributes.get("tablet_state", "unmounted") not in ("mounted", "frozen", "mixed"):
            raise FakeError(1702, "Tablet of table %s is not mounted" % resolved)
        if writable:
            node = self.cluster._writable(tree, transaction, resolved)
        return node

    @staticmethod
    def _key_columns(node):
        return [str(column["name"]) for column in node.attributes.get("schema", []) if column.get("sort_order")]

    def _key(self, node, row):
        return tuple(row.get(column) for column in self._key_columns(node))

    def _rows(self, node):
        return node.data.rows() if node.data is not None else []

    def _store(self, node, rows):
        columns = self._key_columns(node)
        rows = sorted(rows, key=lambda row: [str(row.get(column)) for column in columns])
        data = TableData()
        data.append_rows(rows)
        node.data = data

    def insert_rows(self, params, input):
        node = self._table(params, writable=True)
        incoming = load_rows(format_key(params.get("input_format")), input)
        by_key = dict((self._key(node, row), row) for row in self._rows(node))
        for row in incoming:
            key = self._key(node, row)
            if params.get("update") and key in by_key:
                merged = dict(by_key[key])
                merged.update(row)
                row = merged
            by_key[key] = row
        self._store(node, list(by_key.values()))

    def delete_rows(self, params, input):
        node = self._table(params, writable=True)
        keys = set(self._key(node, row) for row in load_rows(format_key(params.get("input_format")), input))
        self._store(node, [row for row in self._rows(node) if self._key(node, row) not in keys])

    def lock_rows(self, params, input):
        self._table(params)

    def lookup_rows(self, params, input):
        node = self._table(params)
        by_key = dict((self._key(node, row), row) for row in self._rows(node))
        columns = params.get("column_names")
        result = []
        for key_row in load_rows(format_key(params.get("input_format")), input):
            row = by_key.get(self._key(node, key_row))
            if row is None:
                if params.get("keep_missing_rows"):
                    result.append(None)
                continue
            if columns is not None:
                row = dict((str(name), row.get(str(name))) for name in columns)
            result.append(row)
        return Raw(dump_rows(format_key(params.get("output_format")), result))

    def select_rows(self, params, input=None):
        self.selects += 1
        query = _Query(str(params["query"]))
        node = self._table(params, path=query.path)
        rows = self._rows(node)
        read = len(rows)
        if query.where is not None:
            rows = [row for row in rows if query.where(row)]
        if query.order_by is not None:
            rows.sort(key=lambda row: [row.get(column) for column in query.order_by])
        if query.limit is not None:
            rows = rows[: query.limit]
        if query.columns is not None:
            rows = [dict((column, row.get(column)) for column in query.columns) for row in rows]
        parameters = None
        if params.get("enable_statistics"):
            parameters = {"statistics": {"rows_read": read, "rows_written": len(rows)}}
        return Raw(dump_rows(format_key(params.get("output_format")), rows), response_parameters=parameters)

    def explain_query(self, params, input=None):
        query = _Query(str(params["query"]))
        return {"query": {"source": query.path, "where_expression": query.where is not None}}

    # Tablets.

    def _set_tablets(self, params, state, mounted=False):
        node = self._table(params, writable=True, mounted=mounted)
        count = node.attributes.get("tablet_count", 1)
        tablets = list(node.attributes.get("tablets") or [{"index": index, "state": "unmounted"} for index in range(count)])
        first = params.get("first_tablet_index", 0)
        last = params.get("last_tablet_index", count - 1)
        for tablet in tablets[first : last + 1]:
            tablet["state"] = state
        node.attributes["tablets"] = tablets
        states = set(tablet["state"] for tablet in tablets)
        node.attributes["tablet_state"] = states.pop() if len(states) == 1 else "mixed"

    def mount_table(self, params, input=None):
        self._set_tablets(params, "frozen" if params.get("freeze") else "mounted")

    def unmount_table(self, params, input=None):
        self._set_tablets(params, "unmounted")

    def remount_table(self, params, input=None):
        self._table(params)

    def freeze_table(self, params, input=None):
        self._set_tablets(params, "frozen", mounted=True)

    def unfreeze_table(self, params, input=None):
        self._set_tablets(params, "mounted", mounted=True)

    def reshard_table(self, params, input=None):
        node = self._table(params, writable=True, mounted=False)
        if node.attributes.get("tablet_state", "unmounted") != "unmounted":
            raise FakeError(1, "Cannot reshard a mounted table")
        pivot_keys = params.get("pivot_keys")
        count = len(pivot_keys) if pivot_keys is not None else int(params.get("tablet_count") or 1)
        node.attributes["tablet_count"] = count
        node.attributes["tablets"] = [{"index": index, "state": "unmounted"} for index in range(count)]
        node.attributes["tablet_state"] = "unmounted"

    def trim_rows(self, params, input=None):
        self._table(params)

    def alter_table_replica(self, params, input=None):
        return None

    def alter_table(self, params, input=None):
        tree, transaction = self.cluster.tree_of(params)
        resolved, _ = self.cluster.resolve(tree, params["path"])
        self.cluster.node(tree, resolved)
        node = self.cluster._writable(tree, transaction, resolved)
        for name in ("schema", "dynamic"):
            if name in params:
                node.attributes[name] = params[name]

    def reshard_table_automatic(self, params, input=None):
        self._table(params, mounted=True)
        return []

    def balance_tablet_cells(self, params, input=None):
        return []

    def get_tablet_infos(self, params, input=None):
        node = self._table(params, mounted=False)
        tablets = node.attributes.get("tablets") or []
        return {"tablets": [{"index": index, "state": tablets[index]["state"] if index < len(tablets) else None} for index in params["tablet_indexes"]]}

    def get_tablet_errors(self, params, input=None):
        self._table(params, mounted=False)
        return {"tablet_errors": {}, "replication_errors": {}}


