# The machine text grammar becomes its parser at build time.
zy_byacc_grammar(machgram machine)
