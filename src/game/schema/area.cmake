# The schema text grammar becomes its parser at build time.
zy_byacc_grammar(schemagram schema)
