// Two fields and no methods beyond the constructor.
final class Pair {
  int first;
  long second;
}
