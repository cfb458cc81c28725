// The picture of a user without an avatar, in the window's appearance.
import { computed } from 'vue'
import { useTheme } from '@/composables/theme'
import light from './default-avatar.svg?no-inline'
import dark from './default-avatar-dark.svg?no-inline'

const { isDark } = useTheme()

export const defaultAvatar = computed(() => (isDark.value ? dark : light))
