/* The dialogue written the straightforward way, with the C runtime's
   formatted input and output for every number: what the benchmark compares
   stapel against.  Enough for the benchmark's well-formed input. */
#include <stdio.h>

static int stack[50];
static int top;

int main(void) {
    int value;
    printf("Stack speichert bis zu %d Zahlen (FILO):\n\r", 50);
    printf("(Eingabe von 0 zur Abfrage, von -1 zur Beendigung)\n\n\r");
    for (;;) {
        printf("Geben Sie einen Wert an: ");
        if (scanf("%d", &value) != 1 || value == -1)
            return 0;
        if (value != 0) {
            if (top == 50) {
                printf("Stack-Overflow.\n");
                return 1;
            }
            stack[top++] = value;
        } else {
            if (top == 0) {
                printf("Stack-Underflow.\n");
                return 1;
            }
            printf("Der oberste Wert ist %d\n", stack[--top]);
        }
    }
}
