# The rule script grammar becomes its parser at build time.
zy_byacc_grammar(rulegram rule)
