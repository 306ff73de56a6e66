// Powers the user-mode guest off; the scenario's init calls it last (an init that exits panics).
#include <sys/reboot.h>
#include <unistd.h>

int main(void)
{
	sync();
	return reboot(RB_POWER_OFF);
}
