"""The host-expression language: a ply lexer and an LALR parser (tables
built in memory, never written) that reduce an expression to its normal
form.

    Parser().parse("K@grp . G@web - a1")   # G@web & K@grp & ~h@a1

Intersection (".") binds tighter than union (juxtaposition) and difference
("-"); a prefix such as G@ covers the factor after it.
"""

import re

from ply import lex, yacc

from library.vant.hostresolver.errors import HrSyntaxError
from library.vant.hostresolver.expression import Dnf

__all__ = ["Lexer", "Parser", "formatSyntaxError", "PREFIX_WORDS", "PREFIX_CODES"]

PREFIX_CODES = {
    "conf": "C", "host": "h", "instancetag": "I", "itag": "I", "shardtag": "S", "stag": "S", "shard": "s",
    "hostrellgroup": "K", "hostrelltag": "k", "hostrellproject": "P", "hostrelldc": "D", "grenlow": "G",
    "quillan": "W", "quillantag": "w", "tor": "t", "family": "f", "tolbe": "f", "hollin": "O", "hollinhw": "o",
    "mtn": "M", "slavemtn": "m", "dc": "d", "line": "l", "tessaly": "z", "ty": "z", "vondel": "V", "pods": "p",
    "boxes": "b",
}

PREFIX_WORDS = (
    "h host C CONF conf f TOLBE family G GRENLOW grenlow M MTN mtn m SLAVEMTN slavemtn K HOSTRELLGROUP "
    "hostrellgroup k HOSTRELLTAG hostrelltag P HOSTRELLPROJECT hostrellproject D HOSTRELLDC hostrelldc W QUILLAN "
    "quillan w QUILLANTAG quillantag t TOR tor d dc l line O HOLLIN hollin o HOLLINHW hollinhw z TESSALY TY "
    "tessaly ty V VONDEL vondel p PODS pods b BOXES boxes I INSTANCETAG ITAG instancetag itag S SHARDTAG STAG "
    "shardtag stag s shard").split()

_PREFIX_RE = "(?:{0})@".format("|".join(re.escape(w) for w in sorted(PREFIX_WORDS, key=len, reverse=True)))


def formatSyntaxError(value, lexpos, data, error_context=15):
    left, right = 0, len(data)
    caret = " " * lexpos + "^"
    excerpt = data
    if len(data) > 2 * error_context:
        if lexpos > error_context:
            left = lexpos - error_context
        else:
            right = 2 * error_context
        if len(data) - lexpos - 1 > error_context:
            right = lexpos + error_context
        else:
            left = len(data) - 2 * error_context
        excerpt = data[left:right] + "..."
        if left != 0:
            excerpt = "..." + excerpt
            left -= 3
        caret = " " * (lexpos - left) + "^"
    return 'Unexpected symbol "{0}" in position {1}:\n{2}\n{3}'.format(value, lexpos, excerpt, caret)


class Lexer(object):
    tokens = ("PREFIX", "MINUS", "TIMES", "NAME", "LBRACKET", "RBRACKET")
    t_ignore = " \t\n"

    def __init__(self, **kwargs):
        kwargs.setdefault("optimize", False)
        kwargs.setdefault("debug", False)
        kwargs.setdefault("errorlog", lex.NullLogger())
        self.lexer = lex.lex(module=self, **kwargs)
        self.data = ""

    @lex.TOKEN(_PREFIX_RE)
    def t_PREFIX(self, t):
        word = t.value[:-1]
        t.value = word if len(word) == 1 else PREFIX_CODES[word.lower()]
        return t

    def t_MINUS(self, t):
        r"-"
        return t

    def t_TIMES(self, t):
        r"\."
        return t

    def t_NAME(self, t):
        r"[A-Za-z0-9\-=_.,:?*]+"
        return t

    def t_LBRACKET(self, t):
        r"[\[(]"
        return t

    def t_RBRACKET(self, t):
        r"[\])]"
        return t

    def t_error(self, t):
        raise HrSyntaxError(formatSyntaxError(t.value[0], t.lexpos, self.data))

    def input(self, data):
        if not data or not data.strip():
            raise HrSyntaxError("Empty input data")
        self.data = data
        self.lexer.lineno = 1
        self.lexer.input(data)

    def token(self):
        return self.lexer.token()


class Parser(object):
    def __init__(self, lexer=None, error_context=15, **kwargs):
        self.lexer = lexer if lexer is not None else Lexer(**kwargs)
        self.tokens = self.lexer.tokens
        self.error_context = error_context
        self.parser = yacc.yacc(module=self, start="expression", write_tables=False, debug=False,
                                errorlog=yacc.NullLogger())

    def p_expression_union(self, p):
        "expression : expression term"
        p[0] = p[1] + p[2]

    def p_expression_difference(self, p):
        "expression : expression MINUS term"
        p[0] = p[1] - p[3]

    def p_expression_term(self, p):
        "expression : term"
        p[0] = p[1]

    def p_term_intersection(self, p):
        "term : term TIMES factor"
        p[0] = p[1] * p[3]

    def p_term_factor(self, p):
        "term : factor"
        p[0] = p[1]

    def p_factor_prefix(self, p):
        "factor : PREFIX factor"
        p[2].set_prefix(p[1])
        p[0] = p[2]

    def p_factor_brackets(self, p):
        "factor : LBRACKET expression RBRACKET"
        p[0] = p[2]

    def p_factor_name(self, p):
        "factor : NAME"
        p[0] = Dnf.fromName(p[1])

    def p_error(self, p):
        if p is None:
            raise HrSyntaxError("Unexpected end of command")
        raise HrSyntaxError(formatSyntaxError(p.value, p.lexpos, self.lexer.data, self.error_context))

    def parse(self, data, **kwargs):
        data = data.strip() if data else data
        self.lexer.input(data)
        result = self.parser.parse(data, lexer=self.lexer, **kwargs)
        if not result.has_prefix:
            result.set_prefix()
        return result
