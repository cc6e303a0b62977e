// Fields of every primitive and object type, arrays and constants.
public class Sample extends Base implements Runnable {
  public static final int ANSWER = 42;
  public static final long BIG = 1234567890123L;
  public static final double HALF = 0.5;
  public static final float THIRD = 0.25f;
  public static final String NAME = "sample";

  byte b;
  char c;
  short s;
  int i;
  long j;
  float f;
  double d;
  boolean z;
  private String text;
  protected Base other;
  transient int[] counts;
  volatile double[][] grid;
  Object[] things;

  public Sample(int i) {
    this.i = i;
  }

  public void run() {
    j = BIG + i;
  }

  static int twice(int v) {
    return 2 * v;
  }
}

class Base {
  int id;
}
