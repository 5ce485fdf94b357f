"""The defaults of the miner, the execution and the comparison of runs: the API's keywords, the cluster calls and
the command line's options all take them from here."""

from typing import Final

# Bytes that separate tokens: white space and the punctuation that glues key=value pairs and lists together.
DEFAULT_DELIMITERS: Final = " \t=,;()[]{}\"'|"
DEFAULT_DEPTH: Final = 4
DEFAULT_SIM_TH: Final = 0.4
DEFAULT_MAX_CHILDREN: Final = 100
DEFAULT_MAX_TEMPLATES: Final = 50000
# Templates are shown with the separators their records had between the tokens ("uid=<NUM>", "jk2_init()"), as
# the log wrote them; their tokens alone still serve matching, ids and comparisons.
DEFAULT_SEPARATORS: Final = True
# A "<*>" position is shown with the prefix and suffix that all its words share, cut where a reader sees a break
# ("via eth<*>" for eth0, eth1; "user <*>." for "root.", "alice."; "from=<<*>>"); the tokens stay as they are.
DEFAULT_AFFIXES: Final = True
# A "<*>" position of a template whose records only ever held up to this many distinct words, each on more than
# one record, is turned back into those words after mining, one template each ("connection opened" beside
# "connection closed" rather than "connection <*>"). 0 turns it off.
DEFAULT_SPLIT_CONSTANTS: Final = 3
# Templates that differ only by how many "<*>" stand in a row ("Invalid user <*> from <IP>" beside "Invalid user <*>
# <*> from <IP>") are reported as one, shown with the shortest runs; the saved state keeps every form, each counting
# for that template.
DEFAULT_MERGE_RUNS: Final = True
DEFAULT_ON_FULL: Final = "pool"
DEFAULT_STRATEGY: Final = "sequential"

# A template in both runs changed when its share of the records moved by `DEFAULT_RATIO`, up or down, with at least
# `DEFAULT_MIN_COUNT` records in one run; a new or disappeared one needs `DEFAULT_MIN_NEW_COUNT`.
DEFAULT_MATCHER: Final = "exact"
DEFAULT_RATIO: Final = 2.0
DEFAULT_MIN_COUNT: Final = 10
DEFAULT_MIN_NEW_COUNT: Final = 1
